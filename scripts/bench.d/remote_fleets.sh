# The fleet fan-out over connected datacenters, sourced by scripts/bench.sh
# (its $build and $pg_port are in scope): fetchRemoteFleets over 1, 10 and
# 50 FakeRemotes each answering after 2 s, in a program of its own on a
# database of its own in the bench cluster (the fan-out has no route of
# its own). Each figure should stay near 2 s: the fetches run side by side.

build_target remote_fleets_bench
"$build/tests/remote_fleets_bench" "host=127.0.0.1 port=$pg_port user=postgres"
