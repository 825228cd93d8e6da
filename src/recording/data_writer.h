// The write queues and the writer thread "vrel_writing".
//
// Every line of the data files goes into one of two fixed ring queues (the
// CSV queue for the data files, their English copies and the close markers;
// the RPM queue for the RPM files). Producers on any thread push without
// waiting for the stick; the writer drains both queues every 200 ms,
// appending each line to its file in the stick's data folder, and starts
// the KML and shape-file translators on every file that a close marker
// reports finished.
//
// Locks: data_queue_mutex guards both queues and is held only to copy one
// entry in or out (no other lock is taken under it); data_write_mutex is
// held by the writer around each file operation or translator start.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

constexpr int kDataQueueSlots = 256;   // one slot always stays free
constexpr int DATA_QUEUE_APPEND = 0;   // append the text to the file
constexpr int DATA_QUEUE_CLOSE = 1;    // the file is finished
constexpr int DATA_QUEUE_RECORD = 2;   // append a data record: counted once it is written

struct data_queue_entry_t {
    char file_name[256];   // relative to the data folder
    int32_t command;       // DATA_QUEUE_APPEND or DATA_QUEUE_CLOSE
    char text[1024];       // NUL-terminated line(s); for a close marker, the name of the
                           // file's English copy when its set has one, else empty
};
static_assert(sizeof(data_queue_entry_t) == 1284, "queue entry layout");

struct data_queue_t {
    char name[40];                    // "CSV Queue" or "RPM Queue", for log lines
    std::atomic<int32_t> head{0};     // next entry to fill
    std::atomic<int32_t> tail{0};     // next entry to write
    data_queue_entry_t entries[kDataQueueSlots];
    int32_t overrun_cntr;             // pushes refused since the last successful one
};
static_assert(sizeof(std::atomic<int32_t>) == 4, "queue index layout");
static_assert(sizeof(data_queue_t) == 40 + 4 + 4 + kDataQueueSlots * 1284 + 4, "queue layout");

// The data folder on the mounted stick (instrument path).
constexpr const char* kDataFolder = "/home/debian/USB_Storage/Vantorel_Data";

// The two queues.
data_queue_t* get_csv_queue();
data_queue_t* get_rpm_queue();

// Copies the name, empties the queue and clears its entries; null: nothing.
data_queue_t* QueueInit(data_queue_t* queue, const char* name);
// Appends one entry (the file name and text cut to their fields). A full
// queue drops the new entry: the first refusal logs "Queue[%s] overrun at
// ndx %d -- %s", the next successful push logs how many were refused.
// Nothing happens without a queue or a text.
void QueuePush(data_queue_t* queue, const char* text, const char* file_name, int command);
// -1 without a queue, -2 without a destination, 1 when empty, 0 after
// copying out the oldest entry.
int QueuePop(data_queue_t* queue, data_queue_entry_t* destination);
int QueueInc(int index);
int QueueDec(int index);
// Entries waiting; 0 for a missing queue.
int QueueLength(const data_queue_t* queue);
// Entries waiting in the CSV queue (read without the mutex).
int get_data_queue_size();

// Data records (DATA_QUEUE_RECORD entries) written to the stick since the
// last reset; the recording resets it with each new file set.
uint32_t data_records_written();
void reset_data_records_written();
// The error number of the first data write that failed since the last
// call (0: none); the recording stops on it as on a full stick.
int take_data_write_error();

// Thread body of "vrel_writing": one cycle every 200 ms until the stop flag
// is set; returns 0 after the cycle in which it finds the flag set.
void* data_write(void* arg);
// One cycle of the writer without its wait: drains the CSV queue, the RPM
// queue while the RPM switch is on, flushes the files it appended to to the
// stick, and reaps translators that have finished.
void data_write_cycle();
// Drains one queue until it is found empty, entries queued meanwhile
// included, pausing 1 ms after each entry.
void write_queue_to_file(data_queue_t* queue);

// The stop flag of both recording threads; the recording shutdown sets it
// after queueing a stopped recording's last records and its close marker.
void recording_set_shutitdown(int on);
int recording_shutitdown();

// Creates the missing folders of the folder part of an instrument path
// (everything before its last '/'), each with permissions 0777; failures
// are logged.
void createDirs(const char* path);

// Starts the translators for a finished data file (its name relative to the
// data folder; the writer passes the English copy instead when the file's
// set has one), when the stick is mounted: the KML translator while SKML is
// on and the shape-file translator while SSHP is on, each in the background
// at the lowest priority (niceness 20, which Linux caps at 19), with an
// argument list. Neither is waited for; both are reaped later by the writer.
void launchKmlShpTranslators(const char* file_name);
// Reaps translators that have finished; returns how many still run.
int data_write_reap_translators();

// Replaces in place every occurrence of old_text by new_text, left to
// right, going on after each inserted text.
void replaceSubstring(std::string& text, std::string_view old_text, std::string_view new_text);
// The name of a data file's English copy: cut at its last '.', then "-EN.csv".
std::string english_copy_file_name(std::string_view name);
