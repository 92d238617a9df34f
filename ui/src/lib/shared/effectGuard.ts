// The work a page effect hands to a rule. A throw inside an effect ends the framework's whole
// update pass, so every update queued behind it (another section, the project's panel) is left
// undrawn until something else changes; run through here, the throw is written to the
// developer console and ends only this piece of work, which then gives undefined.
export function guardEffect<T>(what: string, work: () => T): T | undefined {
  try {
    return work();
  } catch (e) {
    console.error(what, e);
    return undefined;
  }
}
