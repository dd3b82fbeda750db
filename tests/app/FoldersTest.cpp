// Where the station finds its helper programs: beside it in a build tree, in the private
// folder when installed.
#include "app/Folders.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

void MakeProgram(const fs::path& path, fs::perms perms = fs::perms::owner_all)
{
    fs::create_directories(path.parent_path());
    WriteFileBytes(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
}

TEST(Folders, HelperBesideTheProgramThenInThePrivateFolder)
{
    TempDir dir;
    const std::string bin = dir / "usr/bin";
    const std::string priv = dir / "usr/lib/benchmate/benchmate-mdbread";
    fs::create_directories(bin);

    // Neither: the path beside the program, which the error then names.
    EXPECT_EQ(HelperProgramPath(bin, "benchmate-mdbread"), bin + "/benchmate-mdbread");

    // Installed: only the private folder has it (with or without the folder's slash).
    MakeProgram(priv);
    EXPECT_EQ(fs::canonical(HelperProgramPath(bin, "benchmate-mdbread")), fs::canonical(priv));
    EXPECT_EQ(fs::canonical(HelperProgramPath(bin + "/", "benchmate-mdbread")), fs::canonical(priv));

    // A build tree: beside the program wins.
    MakeProgram(bin + "/benchmate-mdbread");
    EXPECT_EQ(HelperProgramPath(bin, "benchmate-mdbread"), bin + "/benchmate-mdbread");

    // A file that cannot be run, or a folder of that name, is passed over.
    fs::remove(bin + "/benchmate-mdbread");
    fs::create_directory(bin + "/benchmate-mdbread");
    EXPECT_EQ(fs::canonical(HelperProgramPath(bin, "benchmate-mdbread")), fs::canonical(priv));
    fs::remove(bin + "/benchmate-mdbread");
    MakeProgram(bin + "/benchmate-mdbread", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::canonical(HelperProgramPath(bin, "benchmate-mdbread")), fs::canonical(priv));
}

} // namespace
