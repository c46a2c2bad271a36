import { useEffect, useState } from "react";
import { api, query } from "../../lib/api";
import { noc } from "../../lib/noc";
import { inputClass } from "../../components/bits";

export interface Scope {
  datacenterId: string;
  clusterId: string;
}

export const noScope: Scope = { datacenterId: "", clusterId: "" };

interface Option {
  id: string;
  slug: string;
}

// Datacenter and cluster selects; the cluster options follow the chosen
// datacenter, and choosing a datacenter clears the cluster. Options that
// cannot be loaded are simply absent.
export function ScopePicker({ value, onChange }: { value: Scope; onChange: (s: Scope) => void }) {
  const [datacenters, setDatacenters] = useState<Option[]>([]);
  const [clusters, setClusters] = useState<Option[]>([]);

  useEffect(() => {
    let live = true;
    noc
      .fleet()
      .then((fleet) => live && setDatacenters(Array.isArray(fleet?.datacenters) ? fleet.datacenters : []))
      .catch(() => live && setDatacenters([]));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    api<Option[]>("GET", `/v1/noc/clusters${query({ datacenter_id: value.datacenterId })}`)
      .then((list) => live && setClusters(Array.isArray(list) ? list : []))
      .catch(() => live && setClusters([]));
    return () => {
      live = false;
    };
  }, [value.datacenterId]);

  return (
    <div className="flex gap-2">
      <select
        aria-label="datacenter"
        className={inputClass}
        value={value.datacenterId}
        onChange={(e) => onChange({ datacenterId: e.target.value, clusterId: "" })}
      >
        <option value="">todos os DCs</option>
        {datacenters.map((d) => (
          <option key={d.id} value={d.id}>
            {d.slug}
          </option>
        ))}
      </select>
      <select
        aria-label="cluster"
        className={inputClass}
        value={value.clusterId}
        onChange={(e) => onChange({ ...value, clusterId: e.target.value })}
      >
        <option value="">todos os clusters</option>
        {clusters.map((c) => (
          <option key={c.id} value={c.id}>
            {c.slug}
          </option>
        ))}
      </select>
    </div>
  );
}
