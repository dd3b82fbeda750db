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
    // PgPoolStore::HandOutBatch without a filter: two pipelines, the second writing the records
    // first and removing only the entries recorded.
    const std::string b = std::to_string(batch);
    const std::string serial = "convert_to('PGB-' || :client_id || '-' || :n || '-' || ";
    return "\\set n random(1, 2000000000)\n"
           "\\startpipeline\n"
           "BEGIN;\n"
           "SET LOCAL statement_timeout = 3000;\n"
           "SELECT serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time, station "
           "FROM benchmate_history WHERE id_type = 3 AND serial_no = ANY(ARRAY(SELECT " +
           serial + "g, 'UTF8') FROM generate_series(1, " + b +
           ") g));\n"
           "SELECT import_index, p2pid, p2pdata, import_time FROM benchmate_pool WHERE id_type = 3 "
           "ORDER BY import_index LIMIT " +
           b +
           " FOR UPDATE SKIP LOCKED;\n"
           "\\endpipeline\n"
           "\\startpipeline\n"
           // The rows this transaction locked a moment ago come back to it; no other can take them.
           "WITH x AS (SELECT import_index, row_number() OVER (ORDER BY import_index) AS k FROM "
           "  (SELECT import_index FROM benchmate_pool WHERE id_type = 3 ORDER BY import_index LIMIT " +
           b +
           " FOR UPDATE SKIP LOCKED) t), "
           "ins AS (INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, uuid, device_type, "
           "  import_time, station) "
           "  SELECT 3, " +
           serial +
           "x.k, 'UTF8'), p.p2pid, p.p2pdata, convert_to('u', 'UTF8'), "
           "  convert_to('IPC', 'UTF8'), p.import_time, 'pgbench' "
           "  FROM x JOIN benchmate_pool p ON p.id_type = 3 AND p.import_index = x.import_index ORDER BY 2 "
           "  ON CONFLICT (id_type, serial_no) DO NOTHING RETURNING serial_no, p2pid_fold, alloc_time), "
           "gone AS (DELETE FROM benchmate_pool p USING ins WHERE p.id_type = 3 AND p.p2pid_fold = ins.p2pid_fold) "
           "SELECT serial_no, alloc_time FROM ins;\n"
           "COMMIT;\n"
           "\\endpipeline\n";
}

double BenchPgbench(const PgServer& server, const std::string& database, int clients, int batch, double seconds)
{
    char path[] = "/tmp/bench_pgpool-XXXXXX.sql";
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
    if (status != 0 || at == std::string::npos) {
        std::fprintf(stderr, "pgbench failed (%d):\n%s\n", status, out.c_str());
        return 0;
    }
    const double tps = std::strtod(out.c_str() + at + 6, nullptr);
    const size_t lat = out.find("latency average = ");
    std::printf("pgbench: %.1f transactions/s of %d hand-outs = %.0f hand-outs/s, %s", tps, batch, tps * batch,
                lat != std::string::npos ? out.substr(lat, out.find('\n', lat) - lat + 1).c_str() : "\n");
    return tps * batch;
}
