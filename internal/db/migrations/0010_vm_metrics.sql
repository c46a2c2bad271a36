-- vm_id matches deployments.vm_id but carries no reference: samples outlive
-- their VM.
CREATE TABLE IF NOT EXISTS vm_metrics (
    vm_id       TEXT NOT NULL,
    ts          TIMESTAMPTZ NOT NULL,
    vcpus       INT NOT NULL DEFAULT 0,
    mem_mib     INT NOT NULL DEFAULT 0,
    block_read  BIGINT NOT NULL DEFAULT 0,
    block_write BIGINT NOT NULL DEFAULT 0,
    net_rx      BIGINT NOT NULL DEFAULT 0,
    net_tx      BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (vm_id, ts)
);

CREATE INDEX IF NOT EXISTS vm_metrics_ts_idx ON vm_metrics (ts);
