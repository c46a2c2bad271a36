// The operator API this console calls, one typed function per request, with
// the answer shapes the screens rely on. Screens reach the server only
// through `noc`; each file beside this one holds one domain's calls and
// types.
import { adminCalls } from "./admin";
import { alertCalls } from "./alerts";
import { backupCalls } from "./backups";
import { fleetCalls } from "./fleet";
import { inventoryCalls } from "./inventory";
import { releaseCalls } from "./releases";
import { sessionCalls } from "./session";
import { sloCalls } from "./slos";

export type * from "./admin";
export type * from "./alerts";
export type * from "./backups";
export type * from "./fleet";
export type * from "./inventory";
export type * from "./releases";
export type * from "./session";
export type * from "./slos";

export const noc = {
  ...sessionCalls,
  ...fleetCalls,
  ...inventoryCalls,
  ...alertCalls,
  ...backupCalls,
  ...releaseCalls,
  ...sloCalls,
  ...adminCalls,
};
