import { Cloud, LogOut, Menu, X } from "lucide-react";
import { useState } from "react";
import { SECTIONS } from "./sections";
import { useStore } from "./store";
import { cn } from "./components/ui";
import { useInFlight } from "./lib/in_flight";

const BANNER_TONE = {
  notice: "border-indigo-200 bg-indigo-50 text-indigo-900",
  failure: "border-red-200 bg-red-50 text-red-800",
} as const;

const MENU_ID = "console-menu";

function Brand() {
  return (
    <>
      <Cloud className="text-indigo-600" size={22} />
      <span className="text-lg font-semibold">Quorvel Cloud</span>
    </>
  );
}

// From md up the side bar stands beside the screen. Narrower (a phone) it
// would leave the screen too little room, so it folds into a menu under a
// top bar, opened by the bar's button and closed again by choosing a
// section.
export function Shell({ onLogout }: { onLogout: () => Promise<void> }) {
  const store = useStore();
  const [menuOpen, setMenuOpen] = useState(false);
  const [leaving, runOnce] = useInFlight();
  const current = SECTIONS.find((s) => s.id === store.section) ?? SECTIONS[0];
  const Screen = current.screen;
  return (
    <div className="flex min-h-screen flex-col md:flex-row">
      <div className="flex items-center justify-between border-b border-slate-200 bg-white px-4 py-3 md:hidden">
        <div className="flex items-center gap-2">
          <Brand />
        </div>
        <button
          type="button"
          aria-label="Menu"
          aria-expanded={menuOpen}
          aria-controls={MENU_ID}
          onClick={() => setMenuOpen((open) => !open)}
          className="rounded-md p-2 text-slate-700 hover:bg-slate-100"
        >
          {menuOpen ? <X size={20} /> : <Menu size={20} />}
        </button>
      </div>
      <aside
        id={MENU_ID}
        className={cn(
          "w-full shrink-0 flex-col border-b border-slate-200 bg-white md:flex md:w-60 md:border-b-0 md:border-r",
          menuOpen ? "flex" : "hidden",
        )}
      >
        <div className="hidden items-center gap-2 px-5 py-5 md:flex">
          <Brand />
        </div>
        <nav aria-label="Seções" className="flex-1 space-y-0.5 px-3 pt-3 md:pt-0">
          {SECTIONS.map((s) => {
            const Icon = s.icon;
            const active = s.id === current.id;
            return (
              <button
                key={s.id}
                type="button"
                data-section={s.id}
                aria-current={active ? "page" : undefined}
                onClick={() => {
                  setMenuOpen(false);
                  store.go(s.id);
                }}
                className={cn(
                  "flex w-full items-center gap-2.5 rounded-md px-3 py-2 text-left text-sm",
                  active ? "bg-indigo-50 font-medium text-indigo-700" : "text-slate-700 hover:bg-slate-100",
                )}
              >
                <Icon size={16} />
                {s.label}
              </button>
            );
          })}
        </nav>
        <div className="m-3 rounded-md border border-slate-200 p-3" data-testid="user-box">
          <div className="truncate text-sm font-medium">{store.tenant?.name || "Cliente"}</div>
          <div className="truncate text-xs text-slate-500">{store.tenant?.slug || "conta"}</div>
          <button
            type="button"
            disabled={leaving}
            onClick={() => void runOnce(onLogout)}
            className="mt-2 flex items-center gap-1.5 text-xs text-slate-600 hover:text-red-600 disabled:opacity-50"
          >
            <LogOut size={14} />
            Sair
          </button>
        </div>
      </aside>
      <main className="min-w-0 flex-1">
        <header className="border-b border-slate-200 bg-white px-4 py-4 md:px-8">
          <h1 className="text-lg font-semibold">{current.label}</h1>
        </header>
        {store.banner ? (
          <div
            role={store.banner.tone === "failure" ? "alert" : "status"}
            data-testid="banner"
            data-tone={store.banner.tone}
            className={cn("mx-4 mt-4 rounded-md border px-4 py-2 text-sm md:mx-8", BANNER_TONE[store.banner.tone])}
          >
            {store.banner.text}
          </div>
        ) : null}
        <div className="p-4 md:p-8">
          <Screen />
        </div>
      </main>
    </div>
  );
}
