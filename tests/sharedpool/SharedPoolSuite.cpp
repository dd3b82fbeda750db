#include "tests/sharedpool/SharedPoolSuite.h"

#include "app/ChildProcess.h"
#include "tools/support/PgServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

PgServer* g_server = nullptr;

} // namespace

PgServer* SuiteServer()
{
    return g_server;
}

std::string NewDatabase(const std::string& prefix)
{
    static int n = 0;
    const std::string name = prefix + std::to_string(++n);
    EXPECT_TRUE(g_server->CreateDatabase(name)) << name;
    return name;
}

bool ProgramRun::Has(const std::string& utf8) const
{
    return Text().find(utf8) != std::string::npos;
}

std::string ProgramRun::Text() const
{
    std::string all;
    for (const std::string& l : lines) {
        all += l + "\n";
    }
    return all;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int timeoutMs)
{
    CChildProcess child;
    ProgramRun run;
    // Standard error joins standard output in the pipe, in the order written.
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    if (!child.Start(shell, {.output = ChildStream::Pipe, .extraEnv = extraEnv})) {
        return run;
    }
    for (std::string line; child.ReadLine(line, timeoutMs);) {
        run.lines.push_back(line);
    }
    run.status = child.Wait(timeoutMs);
    return run;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<PgServer> server;
    if (PgServer::Missing().empty()) {
        server = std::make_unique<PgServer>();
        std::string error;
        if (!server->Start(&error)) {
            fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
            return 1;
        }
        g_server = server.get();
    }
    const int rc = RUN_ALL_TESTS();
    g_server = nullptr;
    return rc;
}
