import { useEffect, useState } from "react";
import { noc } from "../lib/noc";
import { datacenterOptions } from "../lib/rules";
import { Choice } from "./controls";

// The datacenter select and the cluster select, and the pair of them that
// narrows a list to a scope.

// A datacenter or cluster as an option: its id is the value, its label (by
// default its slug) the text.
export interface ScopeOption {
  id: string;
  slug: string;
  label?: string;
}

// A select of options led by `none`, the option that names nothing ("").
function RecordSelect({ label, none, options, value, onChange }: { label: string; none: string; options: readonly ScopeOption[]; value: string; onChange: (id: string) => void }) {
  return <Choice label={label} value={value} options={[{ value: "", label: none }, ...options.map((o) => ({ value: o.id, label: o.label ?? o.slug }))]} onChange={onChange} />;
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

// The datacenters an operator may choose, each by an id this control plane
// knows: the fleet's cards, a connected control plane's as this hub's
// record of it. Only a hub's fleet holds such cards, and only then are the
// records asked for.
export async function loadDatacenterOptions(): Promise<ScopeOption[]> {
  const fleet = await noc.fleet();
  const cards = Array.isArray(fleet?.datacenters) ? fleet.datacenters : [];
  const records = cards.some((c) => c.source) ? await noc.datacenters() : [];
  return datacenterOptions(cards, Array.isArray(records) ? records : []);
}

// Datacenter and cluster selects; the cluster options follow the chosen
// datacenter, and choosing a datacenter clears the cluster. A datacenter of
// a connected control plane is offered as this hub's record of it, so the
// lists and the clusters are asked with an id this hub knows. Options that
// cannot be loaded are simply absent.
export function ScopePicker({ value, onChange }: { value: Scope; onChange: (s: Scope) => void }) {
  const [datacenters, setDatacenters] = useState<ScopeOption[]>([]);
  const [clusters, setClusters] = useState<ScopeOption[]>([]);

  useEffect(() => {
    let live = true;
    loadDatacenterOptions().then(
      (list) => live && setDatacenters(list),
      () => live && setDatacenters([]),
    );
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
    <div className="flex flex-wrap gap-2">
      <DatacenterSelect none="todos os DCs" options={datacenters} value={value.datacenterId} onChange={(id) => onChange({ datacenterId: id, clusterId: "" })} />
      <ClusterSelect none="todos os clusters" options={clusters} value={value.clusterId} onChange={(id) => onChange({ ...value, clusterId: id })} />
    </div>
  );
}
