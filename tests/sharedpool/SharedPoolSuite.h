#pragma once

#include <string>
#include <vector>

class PgServer;

// The programs of the shared pool run against one private PostgreSQL server that the test
// program starts (main in SharedPoolSuite.cpp); every case works in a database of its own.

// The server, or nullptr when its binaries are missing (the cases skip then).
PgServer* SuiteServer();
// A new empty database's name ("<prefix><n>").
std::string NewDatabase(const std::string& prefix);

// A program run to its end: exit status (-1 when it did not end in time or by a signal) and
// its standard output, UTF-8, line by line.
struct ProgramRun {
    int status = -1;
    std::vector<std::string> lines;
    bool Has(const std::string& utf8) const;
    std::string Text() const;
};
// extraEnv: "NAME=value" entries over this process's environment.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      int timeoutMs = 60000);
