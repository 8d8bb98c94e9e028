// Statements and functions on the file system rather than on open files:
// delete by pattern, rename, change, make and remove directories, the
// directory listing printed on the screen, the path tests, the current and
// start directories and the user's known folders by name.
//
// Paths are the program's strings; "\\" and "/" both separate folders (the
// host layer turns "\\" into "/"). Names are case-sensitive on this host:
// patterns match them as they are and the listing shows them as they are.
//
// The statements and the path tests return at once while an error is
// pending (the tests then answer 0); the directory and folder functions do
// not test it. Program thread only.
#pragma once

#include <cstdint>
#include <string>

struct StringDescriptor;

// Deletes every file of the folder part's folder that matches the pattern
// ("*" and "?" are the only wildcards, see host_fs_name_matches); answers
// the count. Error 55 when a deletion is refused (access, write protection,
// busy, or a file this program has open); error 53 when nothing was deleted
// (no match, only directories) or a deletion failed otherwise.
int64_t file_kill_matching(StringDescriptor* pattern);

// Renames, never replacing an existing file. Errors by the host's error
// number (file_rename_error).
void file_rename(StringDescriptor* old_path, StringDescriptor* new_path);

// The rename statement's runtime error for a host error number: ENOENT 53,
// EINVAL 64, EACCES and EEXIST 75, any other 5.
int32_t file_rename_error(int32_t host_error);

// Changes the current directory; failure: 76.
void dir_change(StringDescriptor* path);
// Makes a directory; one that exists: 75; other failures: 76.
void dir_make(StringDescriptor* path);
// Removes a directory; one that is not empty: 75; other failures: 76.
void dir_remove(StringDescriptor* path);

// -1 when the path exists and is not a directory / is a directory, else 0.
int32_t path_is_file(StringDescriptor* path);
int32_t path_is_directory(StringDescriptor* path);

// A new temporary holding the current directory; when the host cannot give
// it: error 51 and the empty string.
StringDescriptor* dir_current_get();
// A new temporary copy of the start directory.
StringDescriptor* dir_start_get();

// The path of a known folder by name (case does not matter: "documents",
// "Pictures", "TEMP", ...), ending in "\\"; an unknown name gives the
// desktop, and ".\\" when even that cannot be had. The downloads folder is
// made when missing.
StringDescriptor* dir_known_folder(StringDescriptor* name);

// The directory listing on the destination: the current directory, a cell
// per match (dir_list_cell), then the free space as " n Bytes free". No
// pattern (given = 0), or one ending in a separator, lists "*" of that
// folder. Error 5 when the current directory cannot be had, 53 for no match.
void dir_list_print(StringDescriptor* pattern, int32_t given);

// One cell of the listing (18 characters for names of up to 12): a name of
// at most 11 characters whose first dot has at most eight characters before
// it is laid out as those characters padded to 8, then the dot and the
// rest, so that the dot and the three characters after it stand at places 9
// to 12 (a longer rest follows on: no character is dropped); any other name
// of at most 11 characters is left-aligned in 12; longer names stay as they
// are. Then "<DIR> " for a directory or six blanks.
std::string dir_list_cell(const std::string& name, bool is_directory);
