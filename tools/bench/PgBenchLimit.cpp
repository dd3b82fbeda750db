#include "tools/bench/PgBenchLimit.h"

#include "tools/support/PgServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a program, its standard output returned (stderr passes through).
std::string Capture(const std::vector<std::string>& args, int* status)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *status = -1;
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

} // namespace

// The hand-out transaction as a pgbench script: the same statements and round trips as
// PgPoolStore::HandOutBatch for a batch of `batch` new cameras.
std::string PgbenchScript(int batch)
{
    const std::string b = std::to_string(batch);
    const std::string serials = "ARRAY(SELECT convert_to('PGB-' || :client_id || '-' || :n || '-' || g, 'UTF8') "
                                "FROM generate_series(1, " +
                                b + ") g)";
    return "\\set n random(1, 2000000000)\n"
           "BEGIN;\n"
           "SET LOCAL statement_timeout = 3000;\n"
           "SELECT serial_no, p2pid, p2pdata, uuid, device_type, import_time, alloc_time, upload_time, station "
           "FROM benchmate_history WHERE id_type = 3 AND serial_no = ANY(" +
           serials +
           ");\n"
           "SELECT import_index, p2pid, p2pdata, import_time FROM benchmate_pool WHERE id_type = 3 "
           "AND import_index > -1 ORDER BY import_index LIMIT " +
           b +
           " FOR UPDATE SKIP LOCKED;\n"
           // The rows this transaction locked a moment ago come back to it; no other can take them.
           "WITH taken AS (SELECT import_index, row_number() OVER (ORDER BY import_index) AS k FROM "
           "  (SELECT import_index FROM benchmate_pool WHERE id_type = 3 AND import_index > -1 "
           "   ORDER BY import_index LIMIT " +
           b +
           " FOR UPDATE SKIP LOCKED) t), "
           "gone AS (DELETE FROM benchmate_pool p USING taken t WHERE p.id_type = 3 "
           "  AND p.import_index = t.import_index RETURNING p.import_index, p.p2pid, p.p2pdata, p.import_time), "
           "ins AS (INSERT INTO benchmate_history (id_type, serial_no, p2pid, p2pdata, uuid, device_type, "
           "  import_time, station) "
           "  SELECT 3, convert_to('PGB-' || :client_id || '-' || :n || '-' || t.k, 'UTF8'), g.p2pid, g.p2pdata, "
           "  convert_to('u', 'UTF8'), convert_to('IPC', 'UTF8'), g.import_time, 'pgbench' "
           "  FROM gone g JOIN taken t USING (import_index) ORDER BY 2 "
           "  ON CONFLICT (id_type, serial_no) DO NOTHING RETURNING serial_no, alloc_time) "
           "SELECT serial_no, alloc_time FROM ins;\n"
           "COMMIT;\n";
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
    const std::string out =
        Capture({bin, "-n", "-M", "extended", "-c", std::to_string(clients), "-j", std::to_string(std::min(clients, 2)),
                 "-T", std::to_string(static_cast<int>(seconds)), "-f", path, "-h", server.SocketDir(), "-p",
                 std::to_string(server.Port()), "-U", PgServer::kUser, database},
                &status);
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

