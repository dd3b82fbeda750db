/*
 * Scripted operator for import tests. Each duplicate question is recorded, waits thinkMs, then
 * takes the next queued answer. Progress records each stage once and flags a count that falls or
 * passes its total.
 */
#include "tests/idservice/ScriptedImportFeedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

IImportFeedback::Answer ScriptedImportFeedback::AskAlreadyImported(const std::string& p2pid)
{
    asked.push_back(p2pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(thinkMs));
    if (answers.empty()) {
        ADD_FAILURE() << "unexpected question for " << p2pid;
        return Answer::No;
    }
    Answer a = answers.front();
    answers.pop_front();
    return a;
}

void ScriptedImportFeedback::Progress(const std::string& stage, uint64_t done, uint64_t total)
{
    // A new stage resets lastDone_ to 0, so going from stage "a" at 10 to stage "b" at 0 is not
    // flagged.
    if (stage != lastStage_) {
        if (std::find(stages.begin(), stages.end(), stage) == stages.end()) {
            stages.push_back(stage);
        }
        lastStage_ = stage;
        lastDone_ = 0;
    }
    if (done < lastDone_ || (total != 0 && done > total)) {
        progressWentBack = true;
    }
    lastDone_ = done;
}
