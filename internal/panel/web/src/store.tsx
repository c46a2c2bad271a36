// State every screen shares: the tenant, the loaded collections, the
// current section with its opened item, and the banner.
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { credential, errorMessage, load } from "./lib/api";
import type { App, Bucket, Cache, CustomDomain, Database, Tenant, Volume } from "./lib/types";

export type Collections = {
  apps: App[];
  databases: Database[];
  caches: Cache[];
  buckets: Bucket[];
  domains: CustomDomain[];
  volumes: Volume[];
  dbVersions: string[];
  cacheVersions: string[];
};

const EMPTY: Collections = {
  apps: [],
  databases: [],
  caches: [],
  buckets: [],
  domains: [],
  volumes: [],
  dbVersions: ["16"],
  cacheVersions: ["8"],
};

export const BANNER_MS = 6000;

// A failure must not read like a confirmation: the shell draws each tone
// in its own colours.
export type Banner = { text: string; tone: "notice" | "failure" };

type Store = Collections & {
  tenant: Tenant | null;
  section: string;
  opened: string | null;
  banner: Banner | null;
  go: (section: string) => void;
  open: (section: string, id: string) => void;
  close: () => void;
  say: (message: string) => void;
  fail: (e: unknown) => void;
  reload: () => Promise<void>;
  fetchMe: () => Promise<void>;
  setList: <K extends PolledList>(kind: K, rows: Collections[K]) => void;
};

// The lists a section asks again on its own.
export type PolledList = "apps" | "databases" | "caches" | "buckets";

const Ctx = createContext<Store | null>(null);

export function useStore(): Store {
  const s = useContext(Ctx);
  if (!s) throw new Error("useStore outside StoreProvider");
  return s;
}

async function listOr<T>(path: string, fallback: T): Promise<T> {
  try {
    return (await load<T>(path)) ?? fallback;
  } catch {
    return fallback;
  }
}

export function StoreProvider({ children }: { children: ReactNode }) {
  const [data, setData] = useState<Collections>(EMPTY);
  const [tenant, setTenant] = useState<Tenant | null>(null);
  const [section, setSection] = useState("overview");
  const [opened, setOpened] = useState<string | null>(null);
  const [banner, setBanner] = useState<Banner | null>(null);
  const bannerTimer = useRef<number | undefined>(undefined);

  const show = useCallback((next: Banner) => {
    setBanner(next);
    window.clearTimeout(bannerTimer.current);
    bannerTimer.current = window.setTimeout(() => setBanner(null), BANNER_MS);
  }, []);
  const say = useCallback((message: string) => show({ text: message, tone: "notice" }), [show]);
  const fail = useCallback((e: unknown) => show({ text: errorMessage(e), tone: "failure" }), [show]);

  const fetchMe = useCallback(async () => {
    try {
      setTenant(await load<Tenant>("/v1/me"));
    } catch {
      // the tenant stays unknown; the loader reports the failure
    }
  }, []);

  // Every list is read one after another and the collections are replaced
  // at once, so screens never show a mix of old and new lists.
  const reload = useCallback(async () => {
    if (!credential()) return;
    try {
      const me = await load<Tenant>("/v1/me");
      const apps = (await load<App[]>("/v1/apps")) ?? [];
      const databases = (await load<Database[]>("/v1/databases")) ?? [];
      const caches = (await load<Cache[]>("/v1/caches")) ?? [];
      const buckets = await listOr<Bucket[]>("/v1/buckets", []);
      const dbVersions = (await load<{ versions: string[] }>("/v1/databases/versions"))?.versions ?? [];
      const cacheVersions = (await load<{ versions: string[] }>("/v1/caches/versions"))?.versions ?? [];
      const domains: CustomDomain[] = [];
      const volumes: Volume[] = [];
      for (const app of apps) {
        domains.push(...(await listOr<CustomDomain[]>(`/v1/apps/${app.id}/custom-domains`, [])));
        volumes.push(...(await listOr<Volume[]>(`/v1/apps/${app.id}/volumes`, [])));
      }
      setTenant(me);
      setData({ apps, databases, caches, buckets, domains, volumes, dbVersions, cacheVersions });
    } catch (e) {
      fail(e);
    }
  }, [fail]);

  useEffect(() => () => window.clearTimeout(bannerTimer.current), []);

  const store: Store = {
    ...data,
    tenant,
    section,
    opened,
    banner,
    go: (s) => {
      setSection(s);
      setOpened(null);
    },
    open: (s, id) => {
      setSection(s);
      setOpened(id);
    },
    close: () => setOpened(null),
    say,
    fail,
    reload,
    fetchMe,
    setList: (kind, rows) => setData((d) => ({ ...d, [kind]: rows })),
  };
  return <Ctx.Provider value={store}>{children}</Ctx.Provider>;
}
