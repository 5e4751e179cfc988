// The temporary file of gzip inputs: its name, the signals that remove it,
// and the two ways it is made (created empty, or a file inflated ahead given
// its name). Every gzip input of a run uses the same path, one after the
// other.
#ifndef PAKVERT_TEMP_INPUT_H
#define PAKVERT_TEMP_INPUT_H

// Fixes the path in the user's temporary directory ($TMPDIR, else /tmp);
// false after the message when the name does not fit. Before anything else
// of this header.
bool pakvert_name_temp_input(void);
// The path, and the directory it is in.
const char *pakvert_temp_input_path(void);
const char *pakvert_temp_input_dir(void);
// Removes the temporary files of the user's runs that have ended.
void pakvert_remove_stale_temp_inputs(void);
// From now on a hangup, an interrupt or a termination request removes the
// file before it ends the run.
void pakvert_remove_temp_input_on_signals(void);

// Creates the file and returns a descriptor open for reading and writing,
// or -1 with errno set.
int pakvert_create_temp_input(void);
// Gives the unnamed file open as `unnamed` the path; false with errno set.
bool pakvert_link_temp_input(int unnamed);
void pakvert_remove_temp_input(void);

// Removes the file, if there is one, when it goes out of scope.
struct TempInputRemoved {
    TempInputRemoved() = default;
    ~TempInputRemoved() { pakvert_remove_temp_input(); }
    TempInputRemoved(const TempInputRemoved &) = delete;
    TempInputRemoved &operator=(const TempInputRemoved &) = delete;
};

#endif // PAKVERT_TEMP_INPUT_H
