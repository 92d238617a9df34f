export function addMarker(target, id, text) {
	const marker = document.createElement('p');
	marker.id = id;
	marker.textContent = text;
	target.append(marker);
}

// Inserts an inline script whose hash the page's policy does not list. The web view must refuse
// to run it (window.__unlistedInlineRan stays undefined) and report the refusal as a
// "securitypolicyviolation" event, recorded in window.__cspViolations.
export function probeUnlistedInlineScript(target) {
	window.__cspViolations = [];
	document.addEventListener('securitypolicyviolation', (event) => {
		window.__cspViolations.push({
			directive: event.violatedDirective,
			blocked: event.blockedURI,
			sample: event.sample
		});
	});
	const script = document.createElement('script');
	script.textContent = 'window.__unlistedInlineRan = true;';
	target.append(script);
	window.__unlistedInlineProbed = true;
}
