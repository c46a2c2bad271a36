-- Rows behind the list and feed answers whose bytes are compared with the
-- files beside this one: every id and time is fixed, and the values reach
-- the encoder's corners (escapes, non-ASCII, nulls, empty lists, integers
-- past 2^53, the float forms, documents stored as JSON).
INSERT INTO tenants (id, name, slug, api_key_hash, created_at) VALUES
  ('a0000000-0000-4000-8000-000000000001', 'Acme "Ünïcode" ☃', 'acme',
   sha256(convert_to('answers-acme-key', 'UTF8')), '2026-01-02 03:04:05.678+00'),
  ('a0000000-0000-4000-8000-000000000002', 'Zeta', 'zeta',
   sha256(convert_to('answers-zeta-key', 'UTF8')), '2026-01-02 03:04:05+00'),
  ('a0000000-0000-4000-8000-000000000003', 'Void', 'void',
   sha256(convert_to('answers-void-key', 'UTF8')), '2026-01-02 03:04:05+00');

INSERT INTO secrets (id, tenant_id, slug, path, status, version, last_rotated_at, expires_at) VALUES
  ('5e000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001', 'db-pass', 'acme/db-pass',
   'ready', 2147483647, '2026-03-04 05:06:07.123456+00', '2026-03-05 00:00:00+00'),
  ('5e000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001', 'api-token', 'acme/api-token',
   'ready', 1, NULL, '2999-12-31 23:59:59.5+00'),
  ('5e000000-0000-4000-8000-000000000003', 'a0000000-0000-4000-8000-000000000001', 'gone', 'acme/gone',
   'deleted', 3, NULL, NULL);

-- Zeta's secrets and KMS keys, every member of their records present or
-- left out: a lifetime past its end (shown as expired), an error with
-- escapes, integers past 2^31.
INSERT INTO secrets (id, tenant_id, slug, path, status, version, max_versions, ttl_seconds, expires_at,
                     last_rotated_at, error, created_at, updated_at) VALUES
  ('5e000000-0000-4000-8000-000000000004', 'a0000000-0000-4000-8000-000000000002', 'lapsed', 'zeta/lapsed',
   'ready', 7, 100, 3600, '2020-01-01 00:00:00.000001+00', '2019-12-31 23:00:00.000001+00', NULL,
   '2019-12-01 00:00:00+00', '2019-12-31 23:00:00.5+00'),
  ('5e000000-0000-4000-8000-000000000005', 'a0000000-0000-4000-8000-000000000002', 'broken', 'zeta/broken',
   'degraded', 2147483647, 1, NULL, NULL, NULL, E'pool said "no" \\ \u2603\n\t', '2026-02-01 10:00:00.123+00',
   '2026-02-01 10:00:00.123+00');
INSERT INTO kms_keys (id, tenant_id, name, key_type, path, status, usage_count, error, created_at, updated_at) VALUES
  ('ee000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000002', 'signing', 'ed25519',
   'transit/keys/zeta-signing', 'ready', 9007199254740993, NULL, '2026-02-01 00:00:00+00',
   '2026-02-02 00:00:00.999999+00'),
  ('ee000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000002', 'sealing', 'aes256-gcm',
   'transit/keys/zeta-sealing', 'degraded', 0, E'"quoted"\r', '2026-01-31 00:00:00+00', '2026-01-31 00:00:00+00');

-- Acme's applications: every value form of the App record.
INSERT INTO apps (id, tenant_id, name, slug, image, port, env, restart_policy, memory_mib, vcpus, replicas, secrets,
                  created_at) VALUES
  ('ab000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001',
   E'Web "quoted" \\ back/slash <tag> \t tab ünï 😀 \u2028', 'web', 'registry.test/acme/web:1.0', 65535,
   '{"CTRL": "a\u0001b\u001f", "PI": 3.141592653589793, "BIG": 12345678901234567890, "HUGE": 1e300,
     "TINY": 5e-324, "NEG": -0.0, "TENTH": 0.1, "INT": 9007199254740993, "NESTED": {"k": [1, 2.5, null, true, "☃"]},
     "EMPTY": {}, "LIST": []}',
   'always', 16384, 16, 32,
   '[{"slug": "db-pass", "env": "DB"}, {"slug": "missing", "env": "M"}, {"slug": "api-token", "env": "T"},
     {"slug": "gone", "env": "G"}]',
   '2026-02-03 04:05:06.7+00'),
  ('ab000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001', 'Worker', 'worker',
   'registry.test/acme/worker', 8080, '{}', 'never', 128, 1, 1, '[]', '2026-02-03 04:05:06+00'),
  ('ab000000-0000-4000-8000-000000000003', 'a0000000-0000-4000-8000-000000000001', '', 'odd-secrets',
   'registry.test/acme/odd', 1, 'null', 'always', 512, 2, 1, '{"slug": "db-pass"}', '2026-02-03 04:05:06+00');
-- Declarations repeated word for word, and the same secrets declared in
-- another order.
INSERT INTO apps (id, tenant_id, name, slug, image, secrets, created_at) VALUES
  ('ab000000-0000-4000-8000-000000000004', 'a0000000-0000-4000-8000-000000000001', 'Web copy', 'web-copy',
   'registry.test/acme/web:1.0',
   '[{"slug": "db-pass", "env": "DB"}, {"slug": "missing", "env": "M"}, {"slug": "api-token", "env": "T"},
     {"slug": "gone", "env": "G"}]',
   '2026-02-03 04:05:06.5+00'),
  ('ab000000-0000-4000-8000-000000000005', 'a0000000-0000-4000-8000-000000000001', 'Web reversed', 'web-reversed',
   'registry.test/acme/web:1.0', '[{"slug": "api-token", "env": "T2"}, {"slug": "db-pass", "env": "DB2"}]',
   '2026-02-03 04:05:06.6+00'),
  ('ab000000-0000-4000-8000-000000000006', 'a0000000-0000-4000-8000-000000000001', 'Worker copy', 'worker-copy',
   'registry.test/acme/worker', '[]', '2026-02-03 04:05:06.4+00');
-- Hidden applications of the managed services, never listed as applications.
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_database, created_at) VALUES
  ('ab000000-0000-4000-8000-0000000000d1', 'a0000000-0000-4000-8000-000000000001', 'db-main', 'db-main',
   'postgres:16', 5432, true, '2026-02-03 04:05:06+00'),
  ('ab000000-0000-4000-8000-0000000000d2', 'a0000000-0000-4000-8000-000000000001', 'db-idle', 'db-idle',
   'postgres:16', 5432, true, '2026-02-03 04:05:06+00');
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_cache, created_at) VALUES
  ('ab000000-0000-4000-8000-0000000000c1', 'a0000000-0000-4000-8000-000000000001', 'cache-one', 'cache-one',
   'redis:7', 6379, true, '2026-02-03 04:05:06+00'),
  ('ab000000-0000-4000-8000-0000000000c2', 'a0000000-0000-4000-8000-000000000001', 'cache-two', 'cache-two',
   'redis:7', 6379, true, '2026-02-03 04:05:06+00');

-- web runs two replicas of its newest revision (addresses that sort apart as
-- text and as numbers) beside an older revision; worker's newest deployment
-- failed.
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, vm_id, revision_id, created_at, updated_at) VALUES
  ('de000000-0000-4000-8000-000000000001', 'ab000000-0000-4000-8000-000000000001',
   'a0000000-0000-4000-8000-000000000001', 'registry.test/acme/web:0.9', 'running', '10.0.0.7', 'vm-old',
   'ee000000-0000-4000-8000-000000000001', '2026-02-03 05:00:00+00', '2026-02-03 05:01:00+00'),
  ('de000000-0000-4000-8000-000000000002', 'ab000000-0000-4000-8000-000000000001',
   'a0000000-0000-4000-8000-000000000001', 'registry.test/acme/web:1.0', 'running', '10.0.0.2', 'vm-a',
   'ee000000-0000-4000-8000-000000000002', '2026-02-03 06:00:00+00', '2026-02-03 06:01:00.1+00'),
  ('de000000-0000-4000-8000-000000000003', 'ab000000-0000-4000-8000-000000000001',
   'a0000000-0000-4000-8000-000000000001', 'registry.test/acme/web:1.0', 'running', '10.0.0.10', 'vm-b',
   'ee000000-0000-4000-8000-000000000002', '2026-02-03 06:00:01+00', '2026-02-03 06:01:00+00'),
  ('de000000-0000-4000-8000-000000000004', 'ab000000-0000-4000-8000-000000000002',
   'a0000000-0000-4000-8000-000000000001', 'registry.test/acme/worker', 'failed', NULL, NULL,
   NULL, '2026-02-03 06:00:00+00', '2026-02-03 06:00:00+00');

INSERT INTO custom_domains (id, tenant_id, app_id, domain, status, error, created_at, updated_at) VALUES
  ('cd000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-000000000001', 'www.acme.example', 'issued', NULL, '2026-02-03 06:00:00+00',
   '2026-02-03 06:00:00.000001+00'),
  ('cd000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-000000000001', 'xn--n3h.acme.example', 'issued', '', '2026-02-03 06:00:00+00',
   '2026-02-03 06:00:00+00'),
  ('cd000000-0000-4000-8000-000000000003', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-000000000001', 'pending.acme.example', 'pending', E'no "CNAME" \ → ünï\n',
   '2026-02-03 06:00:00+00', '2026-02-03 07:00:00.5+00'),
  ('cd000000-0000-4000-8000-000000000004', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-000000000002', 'worker.acme.example', 'issued', NULL, '2026-02-03 06:00:00+00',
   '2026-02-03 06:00:00+00');

-- Stored in clear, as rows written before passwords were wrapped.
INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, db_user, db_password, db_name,
                       vm_ip, port, created_at, updated_at) VALUES
  ('db000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-0000000000d1', 'main', '16', 'postgres:16', 1024, 'running', 'quorvel',
   E'p"w\\d/ü\u0007', 'db_main', '10.0.1.5', 50001, '2026-02-03 04:05:06+00', '2026-02-03 04:05:07.25+00'),
  ('db000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-0000000000d2', 'idle', '16', 'postgres:16', 1024, 'provisioning', 'quorvel',
   'never-shown', 'db_idle', NULL, 50002, '2026-02-03 04:05:06+00', '2026-02-03 04:05:06+00');

INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, password, port, vm_ip,
                    created_at, updated_at) VALUES
  ('cc000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-0000000000c1', 'one', '7', 'redis:7', 256, 'running', 'sécret "one"', 6379,
   '10.0.2.5', '2026-02-03 04:05:06+00', '2026-02-03 04:05:08+00'),
  ('cc000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-0000000000c2', 'two', '7', 'redis:7', 256, 'running', 'two', NULL,
   '10.0.2.6', '2026-02-03 04:05:06+00', '2026-02-03 04:05:06+00');

-- The members the managed services leave out when empty.
UPDATE databases SET last_backup_at = '2026-02-04 01:02:03.45+00', error = E'backup "late" \u0001'
WHERE id = 'db000000-0000-4000-8000-000000000001';
UPDATE databases SET error = '', replica_of = 'db000000-0000-4000-8000-000000000001'
WHERE id = 'db000000-0000-4000-8000-000000000002';
UPDATE caches SET replica_of = 'cc000000-0000-4000-8000-000000000001', tier = 'ha', tls_enabled = true, error = '',
                  last_backup_at = '2026-02-04 01:02:03+00'
WHERE id = 'cc000000-0000-4000-8000-000000000002';

-- The tenant lists beside the applications: projects, volumes, image
-- history, a deployment with every optional member, the nodes, buckets and
-- keys.
INSERT INTO projects (id, tenant_id, slug, name, limits, cluster_id) VALUES
  ('0b000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001', 'a-staging',
   E'Staging "ünï" \\ <b>', '{"max_apps": 9007199254740993, "max_memory_mib": 0}',
   (SELECT cluster_id FROM projects WHERE tenant_id = 'a0000000-0000-4000-8000-000000000001' AND slug = 'default')),
  ('0b000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001', 'z-empty', '☃', '{}',
   (SELECT cluster_id FROM projects WHERE tenant_id = 'a0000000-0000-4000-8000-000000000001' AND slug = 'default'));

INSERT INTO nodes (id, hostname, ip, region, labels, capacity, status, vms_count, last_seen_at, created_at) VALUES
  ('0e000000-0000-4000-8000-000000000001', 'node-b', '10.9.0.2', 'eu "west" ü', '{"zone": "a\"b", "gpu": true}',
   '{"max_vms": 8, "ram_total_mib": 65536}', 'ready', 2147483647, '2026-02-03 04:05:06.123456789+00',
   '2026-01-01 00:00:00+00'),
  ('0e000000-0000-4000-8000-000000000002', 'node-a', '', '', '{}', '{}', 'new', 0, NULL,
   '2026-01-01 00:00:00.5+00');

INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, node_id, storage_url, error, autoscale, last_resized_at,
                     created_at, updated_at) VALUES
  ('0f000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-000000000001', 102400, 'ready', '0e000000-0000-4000-8000-000000000001',
   E's3://bucket/"path"\\ü', '', '{"enabled": true, "grow_pct": 1.5e1, "max_size_mb": 102400}',
   '2026-02-04 00:00:00.000001+00', '2026-02-03 04:05:06+00', '2026-02-03 04:05:07+00'),
  ('0f000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001',
   'ab000000-0000-4000-8000-000000000001', 64, 'failed', NULL, NULL, E'disk "full"\n', '{}', NULL,
   '2026-02-03 04:05:06+00', '2026-02-03 04:05:06+00');

INSERT INTO app_images (id, app_id, image, created_at) VALUES
  ('1a000000-0000-4000-8000-000000000001', 'ab000000-0000-4000-8000-000000000001', 'registry.test/acme/web:1.0',
   '2026-02-03 06:00:00.999+00'),
  ('1a000000-0000-4000-8000-000000000002', 'ab000000-0000-4000-8000-000000000001',
   E'registry.test/acme/web:"0.9"\\ü', '2026-02-03 05:00:00+00');

-- Older than worker's failed deployment, so the applications' status stays.
INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_id, vm_ip, attempts, error, revision_id,
                         replica_index, health, last_health_at, unhealthy_since, health_failures, source_kind,
                         source_ref, volume_id, created_at, updated_at) VALUES
  ('de000000-0000-4000-8000-000000000005', 'ab000000-0000-4000-8000-000000000002',
   'a0000000-0000-4000-8000-000000000001', 'registry.test/acme/worker', 'stopped',
   '0e000000-0000-4000-8000-000000000001', '', '', 2147483647, '', 'ee000000-0000-4000-8000-000000000005', 3,
   'unhealthy', '2026-02-03 05:00:00.25+00', '2026-02-03 04:59:00+00', 7, 'git', E'refs/heads/"main"\\ü',
   NULL, '2026-02-03 05:00:00+00', '2026-02-03 05:30:00.000000001+00');

INSERT INTO s3_buckets (id, tenant_id, pool_id, slug, name, status, quota_bytes, retention_days, usage_bytes,
                        usage_objects, error, created_at, updated_at) VALUES
  ('b0000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001', NULL, 'media',
   E'acme-media-"ü"', 'degraded', 9223372036854775807, 30, 123456789012, 42, E'pool "gone"\t',
   '2026-02-03 04:05:06.5+00', '2026-02-03 04:05:07+00'),
  ('b0000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001', NULL, 'logs', 'acme-logs',
   'provisioning', NULL, NULL, 0, 0, NULL, '2026-02-03 04:05:06+00', '2026-02-03 04:05:06+00');
INSERT INTO s3_keys (id, tenant_id, name, access_key, secret_key, status, rotated_at, created_at) VALUES
  ('b1000000-0000-4000-8000-000000000001', 'a0000000-0000-4000-8000-000000000001', E'ci "deploy" ü', 'AKACME1',
   'never-shown', 'active', '2026-02-04 00:00:00+00', '2026-02-03 04:05:06+00'),
  ('b1000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001', 'old', 'AKACME2',
   'never-shown', 'revoked', NULL, '2026-02-03 04:05:06+00');

-- Zeta: enough applications, each running and with an issued domain, that
-- the feeds outgrow one piece of a streamed answer.
INSERT INTO apps (id, tenant_id, name, slug, image, created_at)
SELECT md5('answers-zeta-app-' || n)::uuid, 'a0000000-0000-4000-8000-000000000002', 'Site ' || n,
       'site-' || lpad(n::text, 3, '0'), 'nginx:1.27', '2026-02-01 00:00:00+00'::timestamptz + n * interval '1 second'
FROM generate_series(1, 400) n;
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, vm_id, created_at)
SELECT md5('answers-zeta-deployment-' || n)::uuid, md5('answers-zeta-app-' || n)::uuid,
       'a0000000-0000-4000-8000-000000000002', 'nginx:1.27', 'running', '10.1.' || (n / 256) || '.' || (n % 256),
       'vm-' || n, '2026-02-02 00:00:00+00'
FROM generate_series(1, 400) n;
INSERT INTO custom_domains (id, tenant_id, app_id, domain, status, created_at)
SELECT md5('answers-zeta-domain-' || n)::uuid, 'a0000000-0000-4000-8000-000000000002',
       md5('answers-zeta-app-' || n)::uuid, 'site-' || n || '.zeta.example', 'issued', '2026-02-02 00:00:00+00'
FROM generate_series(1, 400) n;

-- The operator views: an observer's service token, objectives over a
-- datacenter with samples and one without, rollouts over known, unknown and
-- unreadable hosts.
INSERT INTO noc_service_tokens (id, name, token_hash, role) VALUES
  ('07000000-0000-4000-8000-000000000001', 'answers', sha256(convert_to('answers-observer-token', 'UTF8')),
   'observer');
INSERT INTO datacenters (id, slug, name) VALUES
  ('dc000000-0000-4000-8000-000000000001', 'answers-dc', 'Answers');
INSERT INTO clusters (id, datacenter_id, slug, name) VALUES
  ('c1000000-0000-4000-8000-000000000001', 'dc000000-0000-4000-8000-000000000001', 'answers', 'Answers');
-- Its own tenant, so the samples written relative to now stay out of Acme's
-- metrics answer; its application has no deployment and no feed lists it.
INSERT INTO tenants (id, name, slug, api_key_hash, created_at) VALUES
  ('a0000000-0000-4000-8000-000000000004', 'Metrics', 'metrics',
   sha256(convert_to('answers-metrics-key', 'UTF8')), '2026-01-02 03:04:05+00');
INSERT INTO apps (id, tenant_id, name, slug, image, cluster_id, created_at) VALUES
  ('ab000000-0000-4000-8000-0000000000f1', 'a0000000-0000-4000-8000-000000000004', 'Probe', 'probe', 'probe:1',
   'c1000000-0000-4000-8000-000000000001', '2026-02-03 04:05:06+00');
INSERT INTO app_metrics (app_id, ts, requests, errors) VALUES
  ('ab000000-0000-4000-8000-0000000000f1', now() - interval '4 days', 0, 0),
  ('ab000000-0000-4000-8000-0000000000f1', now() - interval '2 hours', 1000, 10),
  ('ab000000-0000-4000-8000-0000000000f1', now() - interval '20 minutes', 1700, 13),
  ('ab000000-0000-4000-8000-0000000000f1', now() - interval '10 minutes', 5000, 21);
INSERT INTO slos (id, datacenter_id, name, target, window_days) VALUES
  ('51000000-0000-4000-8000-000000000001', 'dc000000-0000-4000-8000-000000000001', E'API "availability" ü', 0.999,
   7),
  ('51000000-0000-4000-8000-000000000002', 'dc000000-0000-4000-8000-000000000001', 'api-month', 0.95, 30),
  ('51000000-0000-4000-8000-000000000003', 'dc000000-0000-4000-8000-000000000001', 'api-quarter', 0.99999, 90),
  ('51000000-0000-4000-8000-000000000004', '00000000-0000-0000-0000-000000000001', 'quiet', 0.5, 30);

UPDATE nodes SET version_observed = E'1.2.3-"rc" ü' WHERE id = '0e000000-0000-4000-8000-000000000001';
INSERT INTO releases (id, version, component, sha256, artifact_uri, created_at) VALUES
  ('7e000000-0000-4000-8000-000000000001', '1.2.3', 'gateway', repeat('c', 64), 'https://x/y',
   '2026-02-01 00:00:00+00'),
  ('7e000000-0000-4000-8000-000000000002', E'2.0.0-"β"', 'agent', repeat('d', 64), 'https://x/z',
   '2026-02-01 00:00:00+00');
INSERT INTO rollouts (id, release_id, datacenter_id, strategy, state, progress, pause_reason, created_at,
                      updated_at) VALUES
  ('70000000-0000-4000-8000-000000000001', '7e000000-0000-4000-8000-000000000001',
   '00000000-0000-0000-0000-000000000001',
   '{"batch_size": 2, "canary_count": 1, "component": "gateway", "version": "1.2.3"}', 'paused',
   '{"targets": ["0e000000-0000-4000-8000-000000000001", "0E000000-0000-4000-8000-000000000001",
                 "0e000000-0000-4000-8000-000000000002", "0e000000-0000-4000-8000-0000000000ff", "not-a-host"],
     "done": ["0e000000-0000-4000-8000-000000000001"], "failed": [],
     "pending": ["0e000000-0000-4000-8000-000000000002"], "batches": 9007199254740993}',
   E'paused by "ops"\n ü', '2026-02-05 00:00:00.5+00', '2026-02-05 01:00:00.000001+00'),
  ('70000000-0000-4000-8000-000000000002', '7e000000-0000-4000-8000-000000000002',
   'dc000000-0000-4000-8000-000000000001', '{}', 'planned', '{}', '', '2026-02-04 00:00:00+00',
   '2026-02-04 00:00:00+00');

-- Acme's samples: traffic of an application and a managed cache, and VMs of
-- its deployments with and without the cache columns.
INSERT INTO app_metrics (app_id, ts, requests, misses, errors) VALUES
  ('ab000000-0000-4000-8000-000000000001', '2026-02-03 06:00:00.1239+00', 10, 1, 0),
  ('ab000000-0000-4000-8000-000000000001', '2026-02-03 06:00:10+00', 9007199254740993, 2, 3),
  ('ab000000-0000-4000-8000-000000000001', '2026-02-03 05:59:50+00', 5, 0, 0),
  ('ab000000-0000-4000-8000-0000000000c1', '2026-02-03 06:00:00+00', 7, 7, 7),
  ('ab000000-0000-4000-8000-0000000000d1', '2026-02-03 06:00:00+00', 1, 1, 1);
INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, block_read, block_write, net_rx, net_tx, cpu_pct, mem_used_mib,
                        disk_used_pct, cache_used_memory_mib, cache_maxmemory_mib, cache_evictions, cache_hit_ratio,
                        s3_healthy) VALUES
  ('vm-a', '2026-02-03 06:00:00+00', 2, 512, 1, 2, 3, 4, 12.345, 100, 99.999, NULL, NULL, NULL, NULL, NULL),
  ('vm-a', '2026-02-03 05:59:00+00', 2, 512, 9223372036854775807, 0, 0, 0, 0.1, 99, 0, NULL, NULL, NULL, NULL, NULL),
  ('vm-b', '2026-02-03 06:00:00+00', 4, 1024, 0, 0, 0, 0, 100, 1024, 1e-7, 64, 256, 12345678901, 0.25, 1),
  ('vm-old', '2026-02-03 06:00:00+00', 1, 128, 0, 0, 0, 0, -0.0, 0, 33.333333333333336, 0, 0, 0, 0.1, 0);
ANALYZE;
