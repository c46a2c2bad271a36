// The console's pure rules: how values are derived and shown. Kept free of
// React and of the network so the case tables in rules.test.ts hold them.

import type { Metrics, VmSample } from "./types";

export const ROUTE_DOMAIN: string = import.meta.env.VITE_ROUTE_DOMAIN || "quorvel.local";

export type Preset = { name: string; memory_mib: number; vcpus: number };

// Application VM sizes; M is preselected for a new application.
export const APP_PRESETS: Preset[] = [
  { name: "XS", memory_mib: 256, vcpus: 1 },
  { name: "S", memory_mib: 512, vcpus: 1 },
  { name: "M", memory_mib: 1024, vcpus: 2 },
  { name: "L", memory_mib: 2048, vcpus: 2 },
  { name: "XL", memory_mib: 4096, vcpus: 4 },
  { name: "2XL", memory_mib: 8192, vcpus: 4 },
];

// Volume sizes of databases and caches.
export const VOLUME_PRESETS: { name: string; size_mb: number }[] = [
  { name: "XS", size_mb: 512 },
  { name: "S", size_mb: 1024 },
  { name: "M", size_mb: 2048 },
  { name: "L", size_mb: 4096 },
  { name: "XL", size_mb: 8192 },
  { name: "2XL", size_mb: 16384 },
];

// Compute sizes of databases and caches.
export const COMPUTE_PRESETS: Preset[] = [
  { name: "XS", vcpus: 1, memory_mib: 512 },
  { name: "S", vcpus: 2, memory_mib: 1024 },
  { name: "M", vcpus: 2, memory_mib: 2048 },
  { name: "L", vcpus: 4, memory_mib: 4096 },
  { name: "XL", vcpus: 8, memory_mib: 8192 },
];

export type StatusClass = "good" | "warning" | "bad" | "neutral";

const GOOD = new Set(["running", "ready", "issued", "succeeded", "provisioned", "active"]);
const WARNING = new Set(["pending", "scheduled", "booting", "provisioning", "stopping", "degraded", "draining", "deleting"]);
const BAD = new Set(["failed", "stopped", "deleted", "dead", "error"]);

export function statusClass(status: string | null | undefined): StatusClass {
  const s = status ?? "";
  if (GOOD.has(s)) return "good";
  if (WARNING.has(s)) return "warning";
  if (BAD.has(s)) return "bad";
  return "neutral";
}

// An application built from its code by the platform, not from an image.
export function isSourceApp(app: { image: string }): boolean {
  return app.image === "railpack";
}

// Deployments that still hold or are about to hold a VM.
export const ACTIVE_DEPLOYMENT = new Set(["pending", "scheduled", "booting", "running"]);

function trimNumber(n: number, decimals: number): string {
  return String(Number(n.toFixed(decimals)));
}

// 1536 MiB reads "1.5 GiB"; below 1024 MiB stays in MiB.
export function formatMiB(mib: number | null | undefined): string {
  const v = Number(mib ?? 0);
  if (v >= 1024) return `${trimNumber(v / 1024, 2)} GiB`;
  return `${trimNumber(v, 2)} MiB`;
}

const BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function formatBytes(bytes: number | null | undefined): string {
  let v = Number(bytes ?? 0);
  if (!(v > 0)) return "0 B";
  let unit = 0;
  while (v >= 1024 && unit < BYTE_UNITS.length - 1) {
    v /= 1024;
    unit++;
  }
  return `${v < 100 ? v.toFixed(1) : v.toFixed(0)} ${BYTE_UNITS[unit]}`;
}

export function formatCount(n: number | null | undefined): string {
  const v = Number(n ?? 0);
  if (v >= 1e9) return `${(v / 1e9).toFixed(1)}G`;
  if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  if (v >= 1e3) return `${(v / 1e3).toFixed(1)}k`;
  return String(Math.round(v));
}

// The host name the gateway routes to an application.
export function appHost(appSlug: string, tenantSlug: string | null | undefined, domain: string = ROUTE_DOMAIN): string {
  return `${appSlug}-${tenantSlug || "meu"}.${domain}`;
}

export type Point = { t: number; v: number };

// Per-second rates of a cumulative counter. A counter that went down (a
// restarted VM) counts as no traffic for that step rather than a negative
// rate; steps without time between them cannot give a rate.
export function ratesOf(samples: [number, number][]): Point[] {
  const out: Point[] = [];
  for (let i = 1; i < samples.length; i++) {
    const [t0, v0] = samples[i - 1];
    const [t1, v1] = samples[i];
    const secs = (t1 - t0) / 1000;
    if (!(secs > 0)) continue;
    out.push({ t: t1, v: Math.max(0, v1 - v0) / secs });
  }
  return out;
}

// Build and runtime logs arrive with the colours and titles that terminals
// understand: control sequences, operating-system commands and character-set
// selections are dropped.
// eslint-disable-next-line no-control-regex
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x9b[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[()*+][0-9A-Za-z]|\x1b[@-Z\\-_]/g;

export function stripEscapes(line: string): string {
  return line.replace(ESCAPES, "");
}

// The application slug a name gives: "Café Über" → "cafe-uber".
export function slugify(name: string): string {
  return name
    .toLowerCase()
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 63);
}

// One KEY=VALUE per line; lines without a key are ignored.
export function parseEnvText(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    env[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return env;
}

export function envText(env: Record<string, string> | null | undefined): string {
  return Object.entries(env ?? {})
    .map(([k, v]) => `${k}=${v}`)
    .join("\n");
}

export const SECRET_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

export function secretSlug(appSlug: string, name: string): string {
  const tail = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return `${appSlug}-${tail}`.replace(/^-+|-+$/g, "");
}

// The git remote as the tenant types it: the API key stands as the user.
export function gitRemoteURL(remote: string): string {
  const sep = remote.indexOf("://");
  if (sep >= 0) return `${remote.slice(0, sep + 3)}<SUA-API-KEY>@${remote.slice(sep + 3)}`;
  return `https://<SUA-API-KEY>@${remote}`;
}

export function clampPct(p: number | null | undefined): number {
  const v = Number(p ?? 0);
  if (!Number.isFinite(v)) return 0;
  return Math.min(100, Math.max(0, v));
}

export type BarColour = "red" | "amber" | "green";

export function pctColour(p: number): BarColour {
  if (p >= 90) return "red";
  if (p >= 75) return "amber";
  return "green";
}

export const MIN_REPLICAS = 1;
export const MAX_REPLICAS = 32;

export function nextReplicas(current: number, delta: number): number {
  return Math.min(MAX_REPLICAS, Math.max(MIN_REPLICAS, current + delta));
}

export function presetOf(memory_mib: number, vcpus: number): number {
  return APP_PRESETS.findIndex((p) => p.memory_mib === memory_mib && p.vcpus === vcpus);
}

export function formatTime(iso: string | null | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  return d.toLocaleString("pt-BR");
}

// ---- databases, caches and storage ----

// Deployments a tenant may stop: those that hold or are about to hold a VM.
export const STOPPABLE_DEPLOYMENT = new Set(["running", "booting", "scheduled"]);

export const EVICTION_POLICIES = ["allkeys-lru", "allkeys-lfu", "volatile-lru", "volatile-lfu", "allkeys-random", "volatile-random", "volatile-ttl", "noeviction"];

export const HIDDEN = "••••••••";

// Where the password of a connection string (postgres://user:pw@…,
// redis://:pw@…, rediss://default:pw@…) sits: after the first colon that
// follows the scheme, up to the "@" that ends the credentials.
function passwordSpan(conn: string): [number, number] | null {
  const sep = conn.indexOf("://");
  if (sep < 0) return null;
  const start = sep + 3;
  const firstAt = conn.indexOf("@", start);
  if (firstAt < 0) return null;
  // The path begins at the first "/" after the credentials' first "@", so
  // a raw "/" inside the password does not end the credentials early.
  const slash = conn.indexOf("/", firstAt);
  const at = conn.lastIndexOf("@", slash < 0 ? conn.length : slash);
  const colon = conn.indexOf(":", start);
  if (colon < 0 || colon > at) return null;
  return [colon, at];
}

export function hidePassword(conn: string): string {
  const span = passwordSpan(conn);
  return span ? `${conn.slice(0, span[0] + 1)}${HIDDEN}${conn.slice(span[1])}` : conn;
}

// The string for a command line that asks for the password itself.
export function withoutPassword(conn: string): string {
  const span = passwordSpan(conn);
  return span ? `${conn.slice(0, span[0])}${conn.slice(span[1])}` : conn;
}

// A database created as another's read replica is named "<slug>-repl-<n>".
export function isReplicaSlug(slug: string): boolean {
  return /-repl-\d+$/.test(slug);
}

// Requests and errors per second in the metrics overview.
export function formatRate(v: number): string {
  if (v >= 1000) return `${(v / 1000).toFixed(1)}k`;
  if (v >= 10) return v.toFixed(0);
  return v.toFixed(1);
}

export const GIB = 1073741824;

// A quota typed in GiB; empty, zero or not a number means no quota.
export function quotaBytesOf(gibText: string): number | null {
  const gib = Number(gibText.trim() || "0");
  if (!Number.isFinite(gib) || gib <= 0) return null;
  return Math.round(gib * GIB);
}

// The quota prefilled in the settings, in GiB, "0" for none. It must read
// back as the very bytes the server holds, or an untouched field would
// change the quota at the next save. A byte count divided by 2^30 has at
// most 30 decimal places and is exact in a double (quotas stop at 2^50
// bytes, below 2^53), so its full decimal expansion is the quota itself,
// never rounded: 1.5 GiB reads "1.5", 10^9 bytes "0.931322574615478515625".
export function quotaGiBOf(bytes: number | null | undefined): string {
  const v = Number(bytes ?? 0);
  if (!(v > 0)) return "0";
  return (v / GIB).toFixed(30).replace(/\.?0+$/, "");
}

// The retention prefilled in the settings; empty is "never".
export function retentionTextOf(days: number | null | undefined): string {
  return days ? String(days) : "";
}

// Days typed for the retention; empty (or not a number) is "never".
export function retentionOf(text: string): number | null {
  const t = text.trim();
  if (!t) return null;
  const n = parseInt(t, 10);
  return Number.isNaN(n) ? null : n;
}

// Usage as a share of the quota; null when the bucket has none.
export function quotaPct(usage: number | null | undefined, quota: number | null | undefined): number | null {
  const q = Number(quota ?? 0);
  if (!(q > 0)) return null;
  return (Number(usage ?? 0) / q) * 100;
}

export type QuotaTone = "bad" | "warning" | "normal";

export function quotaTone(pct: number): QuotaTone {
  if (pct >= 85) return "bad";
  if (pct >= 60) return "warning";
  return "normal";
}

// The S3 endpoint as a URL: the secure scheme goes in front only when the
// server's endpoint has none (outside production it has none).
export function endpointURL(endpoint: string): string {
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(endpoint) ? endpoint : `https://${endpoint}`;
}

// The size of a new application volume; anything but a number is 1024 MiB.
export function volumeSizeOf(text: string): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? 1024 : n;
}

export const MIN_VOLUME_MIB = 256;

// The suggested ceiling of automatic growth.
export function suggestedCeiling(sizeMB: number): number {
  return Math.max(2 * sizeMB, 1024);
}

export type AutoscaleBody = { enabled: boolean; max_size_mb?: number; threshold_pct?: number };

// The automatic-growth settings as the volume route takes them, or the
// message that refuses them before any request.
export function autoscaleBody(enabled: boolean, ceilingText: string, thresholdText: string, sizeMB: number): { body: AutoscaleBody } | { error: string } {
  const body: AutoscaleBody = { enabled };
  if (enabled) {
    const ceiling = Number(ceilingText.trim());
    if (!ceilingText.trim() || !Number.isFinite(ceiling) || ceiling <= sizeMB) {
      return { error: `O teto máximo deve ser maior que o volume atual (${sizeMB} MiB)` };
    }
    body.max_size_mb = ceiling;
  }
  const threshold = Number(thresholdText.trim());
  if (thresholdText.trim() && Number.isFinite(threshold) && threshold !== 0) body.threshold_pct = threshold;
  return { body };
}

// The VM of an application in the tenant metrics: the first one whose
// deployment belongs to it, with its samples.
export function vmOfApp(metrics: Metrics | null | undefined, appID: string): { id: string; vm: VmSample; series: number[][] } | null {
  for (const [id, vm] of Object.entries(metrics?.vms ?? {})) {
    if (vm.app_id === appID) return { id, vm, series: metrics?.vm_series?.[id] ?? [] };
  }
  return null;
}

// Columns of a VM sample in "vm_series".
export const VM_COLUMN = { block_read: 3, block_write: 4, net_rx: 5, net_tx: 6 } as const;

export function vmRates(series: number[][], column: keyof typeof VM_COLUMN): Point[] {
  const c = VM_COLUMN[column];
  return ratesOf(series.map((s) => [s[0], s[c]] as [number, number]));
}

export function lastValue(points: Point[]): number {
  return points.length ? points[points.length - 1].v : 0;
}
