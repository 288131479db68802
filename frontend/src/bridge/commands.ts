// The commands, events and records of the contract shared with the native side. Everything here
// comes from src/bridge/contract.gen.ts, which scripts/gen-contract.mjs writes from
// contract/bridge-contract.json before every build and test run.
import type { CommandName, Commands, SyncStatusReport } from './contract.gen';

export type * from './contract.gen';
export { COMMAND_ARG_KEYS, COMMAND_NAMES, EVENT_NAMES } from './contract.gen';

export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

// The sync states the status report names, which the tray icon also shows.
export type SyncStatus = SyncStatusReport['status'];
