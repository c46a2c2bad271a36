import { useCallback, useState } from "react";
import { noc, type Operator, type RemoteCard, type SearchResult } from "../lib/noc";
import type { ScreenProps, SectionId } from "../lib/session";
import { opsScreens } from "../screens/ops";
import { Overview } from "../screens/fleet/Overview";
import { DatacenterView } from "../screens/fleet/DatacenterView";
import { RemoteDatacenterView } from "../screens/fleet/RemoteDatacenterView";
import { ClusterView } from "../screens/fleet/ClusterView";
import { Button } from "../components/controls";
import { Search } from "./Search";
import { sectionsFor, visibleSection } from "./sections";

type Drill = { kind: "datacenter" | "cluster"; id: string } | ({ kind: "remote" } & RemoteCard) | null;

// The signed-in frame: header with navigation, search and the operator, and
// below it the drill-down or the section's screen. A screen is keyed by what
// it shows, so leaving it unmounts it and stops its timers.
export function Shell({ me, onSignOut }: { me: Operator; onSignOut: () => void }) {
  const [section, setSection] = useState<SectionId>("overview");
  const [drill, setDrill] = useState<Drill>(null);
  // Below the md width the navigation, the search and the operator fold
  // into a menu behind one button; wider, they are always shown.
  const [menuOpen, setMenuOpen] = useState(false);

  const openSection = useCallback((id: SectionId) => {
    setDrill(null);
    setSection(id);
    setMenuOpen(false);
  }, []);
  const openDatacenter = useCallback((id: string) => setDrill({ kind: "datacenter", id }), []);
  const openRemoteDatacenter = useCallback((card: RemoteCard) => setDrill({ kind: "remote", ...card }), []);
  const openCluster = useCallback((id: string) => setDrill({ kind: "cluster", id }), []);

  const pick = (r: SearchResult) => {
    setMenuOpen(false);
    if (r.cluster_id) openCluster(r.cluster_id);
    else if (r.datacenter_id) openDatacenter(r.datacenter_id);
  };

  const signOut = async () => {
    try {
      await noc.logout();
    } catch {
      // signed out here whatever the server said
    }
    onSignOut();
  };

  const props: ScreenProps = { me, openSection, openDatacenter, openRemoteDatacenter, openCluster };
  const shown = visibleSection(section, me.role);
  let screen;
  if (drill?.kind === "datacenter") screen = <DatacenterView key={`dc:${drill.id}`} id={drill.id} {...props} />;
  else if (drill?.kind === "remote") {
    const card = { source: drill.source, id: drill.id, slug: drill.slug };
    screen = <RemoteDatacenterView key={`remote:${drill.source}:${drill.id}`} card={card} {...props} />;
  }
  else if (drill?.kind === "cluster") screen = <ClusterView key={`cl:${drill.id}`} id={drill.id} {...props} />;
  else {
    const Screen = opsScreens[shown] ?? Overview;
    screen = <Screen key={shown} {...props} />;
  }

  return (
    <div className="min-h-screen">
      <header className="sticky top-0 z-10 border-b border-slate-800 bg-slate-950/95 backdrop-blur">
        <div className="flex flex-wrap items-center gap-4 px-5 py-2.5">
          <span className="text-lg font-semibold tracking-tight">Quorvel NOC</span>
          <button
            type="button"
            aria-expanded={menuOpen}
            aria-controls="noc-menu"
            onClick={() => setMenuOpen((open) => !open)}
            className={`ml-auto rounded border border-slate-700 px-2.5 py-1 text-sm text-slate-200 hover:bg-slate-800 md:hidden ${menuOpen ? "bg-slate-800" : ""}`}
          >
            Menu
          </button>
          {/* From md on this box is no box at all (display: contents): its
              parts sit in the header's row as they always have. */}
          <div id="noc-menu" className={`${menuOpen ? "flex" : "hidden"} w-full flex-col gap-3 pb-1 md:contents`}>
            <nav aria-label="Seções" className="flex flex-wrap gap-1">
              {sectionsFor(me.role).map((s) => {
                const current = !drill && s.id === shown;
                return (
                  <button
                    key={s.id}
                    type="button"
                    aria-current={current ? "page" : undefined}
                    onClick={() => openSection(s.id)}
                    className={`rounded px-2.5 py-1 text-sm ${current ? "bg-slate-800 text-white" : "text-slate-400 hover:bg-slate-900 hover:text-slate-100"}`}
                  >
                    {s.label}
                  </button>
                );
              })}
            </nav>
            <div className="flex flex-wrap items-center gap-4 md:ml-auto md:flex-nowrap">
              <Search onPick={pick} />
              <span data-testid="operator-box" className="text-sm">
                <span className="font-medium">{me.name}</span> <span className="text-slate-400">{me.role}</span>
              </span>
              <Button onClick={signOut}>Sair</Button>
            </div>
          </div>
        </div>
      </header>
      <main className="px-5 py-4">{screen}</main>
    </div>
  );
}
