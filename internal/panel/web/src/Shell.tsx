import { Cloud, LogOut } from "lucide-react";
import { SECTIONS } from "./sections";
import { useStore } from "./store";
import { cn } from "./components/ui";

const BANNER_TONE = {
  notice: "border-indigo-200 bg-indigo-50 text-indigo-900",
  failure: "border-red-200 bg-red-50 text-red-800",
} as const;

export function Shell({ onLogout }: { onLogout: () => void }) {
  const store = useStore();
  const current = SECTIONS.find((s) => s.id === store.section) ?? SECTIONS[0];
  const Screen = current.screen;
  return (
    <div className="flex min-h-screen">
      <aside className="flex w-60 shrink-0 flex-col border-r border-slate-200 bg-white">
        <div className="flex items-center gap-2 px-5 py-5">
          <Cloud className="text-indigo-600" size={22} />
          <span className="text-lg font-semibold">Quorvel Cloud</span>
        </div>
        <nav aria-label="Seções" className="flex-1 space-y-0.5 px-3">
          {SECTIONS.map((s) => {
            const Icon = s.icon;
            const active = s.id === current.id;
            return (
              <button
                key={s.id}
                type="button"
                data-section={s.id}
                aria-current={active ? "page" : undefined}
                onClick={() => store.go(s.id)}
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
          <button type="button" onClick={onLogout} className="mt-2 flex items-center gap-1.5 text-xs text-slate-600 hover:text-red-600">
            <LogOut size={14} />
            Sair
          </button>
        </div>
      </aside>
      <main className="min-w-0 flex-1">
        <header className="border-b border-slate-200 bg-white px-8 py-4">
          <h1 className="text-lg font-semibold">{current.label}</h1>
        </header>
        {store.banner ? (
          <div
            role={store.banner.tone === "failure" ? "alert" : "status"}
            data-testid="banner"
            data-tone={store.banner.tone}
            className={cn("mx-8 mt-4 rounded-md border px-4 py-2 text-sm", BANNER_TONE[store.banner.tone])}
          >
            {store.banner.text}
          </div>
        ) : null}
        <div className="p-8">
          <Screen />
        </div>
      </main>
    </div>
  );
}
