// The show's teams. A team key is the only name a team has anywhere: in "/vote/<key>", in the
// layout's vote totals, in the game status and in the rankings.
export const TEAMS: readonly string[] = Object.freeze([
  'ARC', 'AX', 'BAY', 'BLZ', 'CRW', 'DSK', 'ELM', 'FOX',
  'GLD', 'HAW', 'IRN', 'JAY', 'KES', 'LNX', 'MAR', 'NOV',
  'OAK', 'ORC', 'OX', 'PIK', 'RAV', 'REX', 'SKY', 'SOL',
  'TDE', 'TIG', 'UNI', 'VAL', 'VEX', 'WLF', 'YAK', 'ZEN',
]);
