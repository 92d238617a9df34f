// The work a page effect hands to a rule. A throw inside an effect ends the framework's whole
// update pass, so every update queued behind it (another section, the project's panel) is left
// undrawn until something else changes; run through here, the throw is written to the
// developer console and ends only this piece of work.
export function guardEffect(what: string, work: () => void): void {
  try {
    work();
  } catch (e) {
    console.error(what, e);
  }
}
