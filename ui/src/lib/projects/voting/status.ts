// Phases, rankings and the compact game status that goes to the layout and to OSC.

export type PhaseId = 'countdown' | 'voting' | 'award';

export const PHASES: readonly PhaseId[] = ['countdown', 'voting', 'award'];

export const PHASE_LETTER: Readonly<Record<PhaseId, string>> = { countdown: 'c', voting: 'v', award: 'a' };

export const NEXT_PHASE: Readonly<Record<PhaseId, PhaseId>> = {
  countdown: 'voting',
  voting: 'award',
  award: 'countdown',
};

export interface TeamRanking {
  teamKey: string;
  votes: number;
  rank: number;
}

/** One entry of `v`: a single member named by the team key. */
export type StatusEntry = Record<string, number>;

export interface GameStatus {
  p: string;
  nAt: number;
  v: StatusEntry[];
}

/**
 * Teams with more than 0 votes, most first. The sort is stable, so among equal counts the team
 * whose key entered the map first comes first; equal counts still get distinct ranks.
 */
export function rankVotes(votes: ReadonlyMap<string, number>): TeamRanking[] {
  const ranked: { teamKey: string; votes: number }[] = [];
  for (const [teamKey, count] of votes) if (count > 0) ranked.push({ teamKey, votes: count });
  ranked.sort((a, b) => b.votes - a.votes);
  return ranked.map((r, i) => ({ teamKey: r.teamKey, votes: r.votes, rank: i + 1 }));
}

// Team keys come from the audience: a key such as "__proto__" must become an own member, which
// a plain assignment would not make.
function entryOf(teamKey: string, votes: number): StatusEntry {
  return Object.fromEntries([[teamKey, votes]]);
}

export function buildStatus(phase: PhaseId, nextPhaseChangeAtMs: number | null, rankings: readonly TeamRanking[]): GameStatus {
  return {
    p: PHASE_LETTER[phase],
    nAt: nextPhaseChangeAtMs ?? 0,
    v: rankings.map((r) => entryOf(r.teamKey, r.votes)),
  };
}

export function sameStatus(a: GameStatus, b: GameStatus): boolean {
  if (a.p !== b.p || a.nAt !== b.nAt || a.v.length !== b.v.length) return false;
  for (let i = 0; i < a.v.length; i++) {
    const [ka] = Object.keys(a.v[i]);
    const [kb] = Object.keys(b.v[i]);
    if (ka !== kb || a.v[i][ka] !== b.v[i][kb]) return false;
  }
  return true;
}
