// The data files of a recording: the CSV data file (channel 0) with its
// 27-line header and one line per record, the infrared data file of
// two-channel units (channel 1), the English copy of the data file, and the
// RPM files. Names each recording's files, rolls over to a new numbered set
// when a file holds its maximum number of records, and hands every line to
// the write queues; the writer thread appends them to the stick.
//
// add_data_point and start_new_data_save_situation run under the recording
// guard (recording_guard(), data_recording.h); add_rpm_to_rpm_file runs on
// the per-scan thread and takes only a short lock on the file names.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

enum data_point_type_t : int {
    Normal_Interval = 0,   // each distance or time interval; before a setting change
    Start_Odometer = 1,    // once, when a recording starts
    Exact_Odometer = 2,    // at pause, resume and stop
    Road_Condition = 3,    // a road-condition button changed (not numbered)
};

// The UTF-8 byte-order mark that begins the first line of every file.
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// Writes one record of the type to every data file (and the English copy).
// Records are written only while a recording's files are in use (from the
// start of a recording to its close marker); otherwise nothing happens.
// A Road_Condition record names `button` (0..9); any other type ignores it,
// and -1 takes the first button whose state differs from what was written.
// Returns 0, or -1 when nothing was written.
int add_data_point(int type, int button = -1);
// Starts a new recording's files: names, odometer latch, due point, headers.
void start_new_data_save_situation();
// Names file set n and queues every header; the record count becomes 0.
// Returns the number of data files.
int write_data_headers(int n);
// Queues the 27 header lines of the named CSV file (calibration factor of
// the channel).
void write_csv_header(const char* name, int channel);
// Queues one threshold line; index -1 adds no "-%d" to the label.
struct retro_threshold_t;
void write_csv_threshold_header(const char* name, const char* label, int index, const retro_threshold_t& threshold);
// One data line of the type for data file `file` (0, or 1 the infrared file).
std::string printfCsvLine(int type, int file);
// Queues one RPM line (file 1: the infrared RPM file, else the RPM file)
// while RPM output is on and a recording's files are in use. Returns 0.
int add_rpm_to_rpm_file(uint32_t peak_number, int file, float value);
// 1 on mono and colour units, 2 on two-channel units.
int get_num_files_to_write();
// The rollover: close marker, next file set, headers.
void nextCsvFile();
// Queues the close marker of the current data file; the recording's files
// are no longer in use.
void close_files();
// Queues the RPM header line for the named file while RPM output is on.
void write_rpm_header(const char* name);
// Copies at most size - 1 characters of the name, cuts it at its last '.'
// and appends "-EN.csv"; the result is always NUL-terminated and cut to size.
void printfENfilename(char* destination, const char* name, int size);

// Numbered records in the current file set (key SDFW).
int get_data_file_writes();
// Whether a recording's files are in use (opened by a start, closed by the
// close marker).
bool data_files_in_use();
// The current names (relative to the data folder); empty before the first recording.
std::string get_csv_filename(int file);
std::string get_rpm_filename(int file);
// The English copy's name of the current set, or empty when it has none.
std::string get_english_copy_filename();
// Whether the language in force calls for an English copy (its name is
// not a part of "en-US"; an empty name counts as a part of it).
bool english_copy_wanted();

// Road-condition state shared with the sampler: the button states already
// written as records.
uint8_t get_previous_road_condition(unsigned i);
void set_previous_road_condition(unsigned i, uint8_t on);

// Back to the start of the process: no names, no files in use (tests).
void reset_data_files_for_test();
