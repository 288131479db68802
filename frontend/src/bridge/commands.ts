// The commands and events of the contract shared with the native side. Names, argument keys and
// types come from src/bridge/contract.gen.ts, which scripts/gen-contract.mjs writes from
// contract/bridge-contract.json before every build and test run.
import type { CommandName, Commands } from './contract.gen';

export {
  COMMAND_ARG_KEYS,
  COMMAND_NAMES,
  EVENT_NAMES,
  type CommandName,
  type Commands,
  type EventName,
  type Events,
} from './contract.gen';

export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];
