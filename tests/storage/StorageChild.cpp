/*
 * Launches the storage child program at STORAGE_CHILD_PATH with `args` appended, its standard
 * input and output piped to the caller and its errors on the caller's own, returning whether Start
 * succeeded.
 */
#include "tests/storage/StorageChild.h"

bool StartStorageChild(CChildProcess& child, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{STORAGE_CHILD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return child.Start(argv, {.input = ChildStream::Pipe, .output = ChildStream::Pipe, .error = ChildStream::Inherit});
}
