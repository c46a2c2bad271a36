import { formatBytes } from "../lib/rules";
import type { VmSample } from "../lib/types";
import { KV, PctBar } from "./ui";

// A VM's newest sample: size, load bars and its I/O counters.
export function VmFigures({ vm }: { vm: VmSample }) {
  return (
    <div className="space-y-2" data-testid="vm-metrics">
      <KV k="vCPUs">{vm.vcpus}</KV>
      <KV k="Memória">{vm.mem_mib} MiB</KV>
      <PctBar label="CPU" value={vm.cpu_pct} />
      <PctBar label={`Memória (${vm.mem_used_mib} de ${vm.mem_mib} MiB)`} value={vm.mem_mib > 0 ? (vm.mem_used_mib / vm.mem_mib) * 100 : 0} />
      <PctBar label="Disco" value={vm.disk_used_pct} />
      <KV k="Disco lido / escrito">
        {formatBytes(vm.block_read)} / {formatBytes(vm.block_write)}
      </KV>
      <KV k="Rede rx / tx">
        {formatBytes(vm.net_rx)} / {formatBytes(vm.net_tx)}
      </KV>
    </div>
  );
}
