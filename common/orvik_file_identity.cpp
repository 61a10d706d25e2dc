/*
 * Records the stat fields that would show a file being replaced or modified, and compares two such
 * records field by field.
 */
#include "orvik_file_identity.h"

orvik_file_identity orvik_file_identity_of(const struct stat &info)
{
    return orvik_file_identity{true,
                               info.st_dev,
                               info.st_ino,
                               info.st_mode,
                               info.st_size,
                               static_cast<int64_t>(info.st_mtim.tv_sec),
                               static_cast<int64_t>(info.st_mtim.tv_nsec),
                               static_cast<int64_t>(info.st_ctim.tv_sec),
                               static_cast<int64_t>(info.st_ctim.tv_nsec)};
}

orvik_file_identity orvik_path_identity(const char *path)
{
    struct stat info {};
    // stat follows a symlink, so the identity is that of its target.
    if (path == nullptr || stat(path, &info) != 0)
        return orvik_file_identity{};
    return orvik_file_identity_of(info);
}

bool orvik_same_file(const orvik_file_identity &a, const orvik_file_identity &b)
{
    // An unknown identity matches nothing, not even another unknown one, so two failed lookups do
    // not count as the same file.
    return a.known && b.known && a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
           a.size == b.size && a.modified_s == b.modified_s && a.modified_ns == b.modified_ns &&
           a.changed_s == b.changed_s && a.changed_ns == b.changed_ns;
}
