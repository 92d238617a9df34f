// The projects built into the interface, in the order the selector lists them.
import VotingGamePanel from './voting/VotingGamePanel.svelte';
import { makeRegistry } from './controller';
import { VotingGameRuntime } from './voting/runtime';

export const projectRegistry = makeRegistry([
  {
    id: 'tarvex',
    name: 'Tarvex',
    description: 'Voting game with phase cycling: Countdown → Voting → Award',
    component: VotingGamePanel,
    createRuntime: (api) => new VotingGameRuntime(api),
  },
]);
