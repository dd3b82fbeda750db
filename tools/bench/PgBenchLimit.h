#pragma once

#include <string>

class PgServer;

// The hand-out transaction as a pgbench script: the same statements and round trips as
// PgPoolStore::HandOutBatch for a batch of `batch` new cameras of type 3 (TUTK).
std::string PgbenchScript(int batch);

// Runs pgbench with that script on the database for `seconds` with `clients` clients and prints
// its figures: the engine's limit for the hand-out, in hand-outs per second (0 when it failed).
// The pool of type 3 must hold enough entries.
double BenchPgbench(const PgServer& server, const std::string& database, int clients, int batch, double seconds);
