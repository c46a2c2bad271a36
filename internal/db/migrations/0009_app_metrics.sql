-- Counters are cumulative as the gateway reports them; (app_id, ts) is the
-- collector's upsert target.
CREATE TABLE IF NOT EXISTS app_metrics (
    app_id   UUID NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
    ts       TIMESTAMPTZ NOT NULL,
    requests BIGINT NOT NULL DEFAULT 0,
    misses   BIGINT NOT NULL DEFAULT 0,
    errors   BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (app_id, ts)
);

CREATE INDEX IF NOT EXISTS app_metrics_ts_idx ON app_metrics (ts);
