import { useEffect, useState } from "react";
import { noc } from "../lib/noc";
import { Choice } from "./controls";

// The datacenter select and the cluster select, and the pair of them that
// narrows a list to a scope.

// A datacenter or cluster as an option: its id is the value, its slug the
// text.
export interface ScopeOption {
  id: string;
  slug: string;
}

// A select of options led by `none`, the option that names nothing ("").
function RecordSelect({ label, none, options, value, onChange }: { label: string; none: string; options: readonly ScopeOption[]; value: string; onChange: (id: string) => void }) {
  return <Choice label={label} value={value} options={[{ value: "", label: none }, ...options.map((o) => ({ value: o.id, label: o.slug }))]} onChange={onChange} />;
}

type SelectProps = { none: string; options: readonly ScopeOption[]; value: string; onChange: (id: string) => void };

export function DatacenterSelect(props: SelectProps) {
  return <RecordSelect label="datacenter" {...props} />;
}

export function ClusterSelect(props: SelectProps) {
  return <RecordSelect label="cluster" {...props} />;
}

export interface Scope {
  datacenterId: string;
  clusterId: string;
}

export const noScope: Scope = { datacenterId: "", clusterId: "" };

// Datacenter and cluster selects; the cluster options follow the chosen
// datacenter, and choosing a datacenter clears the cluster. Options that
// cannot be loaded are simply absent.
export function ScopePicker({ value, onChange }: { value: Scope; onChange: (s: Scope) => void }) {
  const [datacenters, setDatacenters] = useState<ScopeOption[]>([]);
  const [clusters, setClusters] = useState<ScopeOption[]>([]);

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
    noc
      .clusters(value.datacenterId)
      .then((list) => live && setClusters(Array.isArray(list) ? list : []))
      .catch(() => live && setClusters([]));
    return () => {
      live = false;
    };
  }, [value.datacenterId]);

  return (
    <div className="flex gap-2">
      <DatacenterSelect none="todos os DCs" options={datacenters} value={value.datacenterId} onChange={(id) => onChange({ datacenterId: id, clusterId: "" })} />
      <ClusterSelect none="todos os clusters" options={clusters} value={value.clusterId} onChange={(id) => onChange({ ...value, clusterId: id })} />
    </div>
  );
}
