// The tab strip of a detail screen: the chosen tab's content alone is
// mounted, so a tab's own polling runs only while it is shown. Below md the
// strip wraps, so every tab stays in sight on a phone.
import * as Tabs from "@radix-ui/react-tabs";
import type { ReactNode } from "react";

export type TabDef = { id: string; label: string; render: () => ReactNode };

export function DetailTabs({ tabs, value, onChange }: { tabs: TabDef[]; value: string; onChange: (id: string) => void }) {
  return (
    <Tabs.Root value={value} onValueChange={onChange}>
      <Tabs.List className="mb-4 flex flex-wrap gap-1 border-b border-slate-200 md:flex-nowrap">
        {tabs.map((t) => (
          <Tabs.Trigger
            key={t.id}
            value={t.id}
            className="-mb-px border-b-2 border-transparent px-3 py-2 text-sm text-slate-600 hover:text-slate-900 data-[state=active]:border-indigo-600 data-[state=active]:text-indigo-700"
          >
            {t.label}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      {tabs.map((t) => (
        <Tabs.Content key={t.id} value={t.id}>
          {value === t.id ? t.render() : null}
        </Tabs.Content>
      ))}
    </Tabs.Root>
  );
}
