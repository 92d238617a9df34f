// Stand-in for the interface's entry module: shows that module scripts load, import each other,
// fetch the program's own files, and that the page's policy refuses inline scripts it does not list.
import { addMarker, probeUnlistedInlineScript } from './markers.js';

export async function start(target) {
	window.__moduleLoaded = true;
	addMarker(target, 'module-marker', 'modules loaded');

	const image = document.createElement('img');
	image.id = 'favicon-image';
	image.alt = '';
	image.src = './favicon.png';
	image.addEventListener('load', () => (window.__imageLoaded = true));
	target.append(image);

	try {
		const response = await fetch('./version.json');
		window.__versionJson = await response.json();
	} catch (error) {
		window.__versionJson = { error: String(error) };
	}

	probeUnlistedInlineScript(target);
}
