/*
 * Measures the database's own ceiling for handing out cameras by running pgbench with a script
 * that mirrors one hand-out call. PgbenchScript builds the script text. BenchPgbench writes that
 * text to a temporary file, runs pgbench over the server's socket and reads the throughput from
 * its output. It then turns transactions per second into hand-outs per second.
 */
#include "tools/bench/PgBenchLimit.h"

#include "app/ChildProcess.h"
#include "tools/support/PgServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// The hand-out transaction as a pgbench script: the same statements and round trips as
// PgPoolStore::HandOutBatch for a batch of `batch` new cameras.
std::string PgbenchScript(int batch)
{
    // PgPoolStore::HandOutBatch: one call of benchmate_hand_out, its own transaction.
    const std::string b = std::to_string(batch);
    // Each serial combines :client_id, the random :n drawn in the script's first line, and the row
    // number g, e.g. PGB-0-17-1 up to PGB-0-17-<batch>, so serials stay apart across clients and
    // transactions.
    const std::string serials = "ARRAY(SELECT convert_to('PGB-' || :client_id || '-' || :n || '-' || g, 'UTF8') "
                                "FROM generate_series(1, " +
                                b + ") g)";
    const std::string texts = "ARRAY(SELECT convert_to('u', 'UTF8') FROM generate_series(1, " + b + "))";
    return "\\set n random(1, 2000000000)\n"
           "SELECT outcome, serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time, "
           "station FROM benchmate_hand_out(3, " +
           serials + ", " + texts + ", " + texts + ", 'pgbench');\n";
}

double BenchPgbench(const PgServer& server, const std::string& database, int clients, int batch, double seconds)
{
    char path[] = "/tmp/bench_pgpool-XXXXXX.sql";
    // The 4 keeps the ".sql" suffix while mkstemps fills in the XXXXXX before it.
    const int fd = mkstemps(path, 4);
    if (fd < 0) {
        return 0;
    }
    const std::string script = PgbenchScript(batch);
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
        close(fd);
        return 0;
    }
    close(fd);
    const std::string bin = std::string(PgServer::kBinDir) + "/pgbench";
    int status = 0;
    const std::string out = RunChildForOutput(
        {bin, "-n", "-M", "extended", "-c", std::to_string(clients), "-j", std::to_string(std::min(clients, 2)), "-T",
         std::to_string(static_cast<int>(seconds)), "-f", path, "-h", server.SocketDir(), "-p",
         std::to_string(server.Port()), "-U", PgServer::kUser, database},
        status, {.error = ChildStream::Inherit});
    unlink(path);
    const size_t at = out.find("tps = ");
    // A failed run, or output without a tps line, returns 0, the same value as a failed file
    // write.
    if (status != 0 || at == std::string::npos) {
        std::fprintf(stderr, "pgbench failed (%d):\n%s\n", status, out.c_str());
        return 0;
    }
    // Parsing starts just after the 6 characters of "tps = ". With tps 250 and batch 10, the
    // result is 2500 hand-outs per second.
    const double tps = std::strtod(out.c_str() + at + 6, nullptr);
    const size_t lat = out.find("latency average = ");
    std::printf("pgbench: %.1f transactions/s of %d hand-outs = %.0f hand-outs/s, %s", tps, batch, tps * batch,
                lat != std::string::npos ? out.substr(lat, out.find('\n', lat) - lat + 1).c_str() : "\n");
    return tps * batch;
}
