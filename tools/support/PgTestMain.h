#pragma once

// main() of a test program whose cases share one private PostgreSQL server: started when its
// binaries are there (else *shared stays null and the cases skip), *shared set while they run.

#include "tools/support/PgServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

inline int RunTestsWithPgServer(int argc, char** argv, PgServer*& shared)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<PgServer> server;
    if (PgServer::Missing().empty()) {
        server = std::make_unique<PgServer>();
        std::string error;
        if (!server->Start(&error)) {
            std::fprintf(stderr, "cannot start PostgreSQL: %s\n", error.c_str());
            return 1;
        }
        shared = server.get();
    }
    const int rc = RUN_ALL_TESTS();
    shared = nullptr;
    return rc;
}
