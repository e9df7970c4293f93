// sign-bench: every benchmark, then one table of every figure the README
// quotes. Instruction counts come from callgrind (valgrind): the benchmark
// runs itself under it once per decoder and body, as
//
//   sign-bench --counted-decode <decoder key> <body file>
//
// and reads the count of the one decode it toggles collection around.
// Hardware counters are not used: virtual machines often lack them, and a
// count of instructions is steady where wall-clock time on a shared machine
// is not. Without valgrind the column says n/a.
//
//   build/bench/sign-bench                      all benchmarks and the table
//   build/bench/sign-bench --benchmark_filter=X the matching ones, then the table

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/decode.h"

namespace {

namespace fs = std::filesystem;
using decodebench::Decoder;

// Keeps every run for the table; shows only progress.
class Collector : public benchmark::BenchmarkReporter {
public:
    // Returning false here would keep the benchmarks from running.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Progress goes to stderr and the table to stdout, so the table can be redirected on
            // its own.
            std::fprintf(stderr, "  %s%s\n", run.benchmark_name().c_str(),
                         run.error_occurred ? (": " + run.error_message).c_str() : "");
            // emplace keeps the first run under a name. Repetitions share one name, so only the
            // first of them stays, while the median comes with its own _median suffix and is kept
            // beside it.
            runs_.emplace(run.benchmark_name(), run);
        }
    }
    const Run* Find(const std::string& name) const {
        const auto it = runs_.find(name);
        // A benchmark that failed looks the same as one that was filtered out. The pointer refers
        // into runs_ and lives as long as the collector.
        return it == runs_.end() || it->second.error_occurred ? nullptr : &it->second;
    }

private:
    std::map<std::string, Run> runs_;
};

// A file that cannot be opened gives an empty string, not an error; Instructions then finds no
// totals line and returns nothing.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<Decoder> DecoderOf(std::string_view key) {
    for (Decoder d : decodebench::kDecoders) {
        if (decodebench::Key(d) == key) return d;
    }
    return std::nullopt;
}

// Instructions of one decode, from a run of this binary under callgrind.
std::optional<double> Instructions(const std::string& self, Decoder decoder, const fs::path& body_file) {
    const fs::path out = body_file.string() + "." + std::string(decodebench::Key(decoder)) + ".callgrind";
    // The child is this same binary, entering main through --counted-decode. Collection starts
    // switched off, so start-up, reading the body and the warm-up stay out of the count until
    // CountedDecode turns it on.
    const std::string command = "valgrind -q --tool=callgrind --collect-atstart=no --callgrind-out-file='" +
                                out.string() + "' '" + self + "' --counted-decode " +
                                std::string(decodebench::Key(decoder)) + " '" + body_file.string() +
                                "' >/dev/null 2>&1";
    // Covers a failing valgrind as well as the child's exit code 2 for an unknown decoder key.
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);) {
        // Skips the eight characters of the prefix and reads the first number after it.
        if (line.starts_with("totals: ")) return std::strtod(line.c_str() + 8, nullptr);
    }
    return std::nullopt;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Grouped(double value) {
    std::string digits = Fixed(value, 0), out;
    // A comma goes in wherever a multiple of three digits remains, except at the front: 1234567
    // gets one before index 1 (six left) and index 4 (three left), giving 1,234,567. The value
    // must not be negative, as a minus sign would count as a digit.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Each unit holds up to ten of the next: 10239 prints as 10239 B, 10240 as 10 KiB, and 10 MiB as
// 10.0 MiB.
std::string Size(std::size_t bytes) {
    if (bytes < 10 * 1024) return std::to_string(bytes) + " B";
    if (bytes < 10 * 1024 * 1024) return Fixed(static_cast<double>(bytes) / 1024, 0) + " KiB";
    return Fixed(static_cast<double>(bytes) / (1024 * 1024), 1) + " MiB";
}

// Does not check the number of cells; each caller passes nine to match the header, with empty
// strings for figures it lacks.
void Row(const std::vector<std::string>& cells) {
    std::string line = "|";
    for (const std::string& cell : cells) line += " " + cell + " |";
    std::puts(line.c_str());
}

void PrintTable(const Collector& collector) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const bool valgrind = std::system("valgrind --version >/dev/null 2>&1") == 0;
    const fs::path scratch = fs::temp_directory_path() / ("sign-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);

    std::puts("");
    Row({"figure", "body", "size", "MB/s", "instructions a byte", "allocations", "peak heap", "peak / body",
         "note"});
    Row({"---", "---", "---:", "---:", "---:", "---:", "---:", "---:", "---"});
    for (const decodebench::Feed& feed : decodebench::Feeds()) {
        const fs::path body_file = scratch / feed.key;
        std::ofstream(body_file, std::ios::binary) << feed.body;
        for (Decoder decoder : decodebench::kDecoders) {
            const std::string name = "BM_Decode/" + std::string(decodebench::Key(decoder)) + "/" +
                                     std::string(feed.key) + "/repeats:" +
                                     std::to_string(decodebench::kRepetitions) + "_median";
            const auto* run = collector.Find(name);
            const decodebench::Once once = decodebench::DecodeOnce(decoder, feed.body);
            const auto instructions = valgrind ? Instructions(self, decoder, body_file) : std::nullopt;
            const double size = static_cast<double>(feed.body.size());
            Row({std::string(decodebench::Name(decoder)), std::string(feed.name), Size(feed.body.size()),
                 run ? Fixed(run->counters.at("bytes_per_second") / 1e6, 0) : "-",
                 instructions ? Fixed(*instructions / size, 1) : "n/a", Grouped(static_cast<double>(once.usage.allocations)),
                 Size(once.usage.peak), Fixed(static_cast<double>(once.usage.peak) / size, 2),
                 once.error.empty() ? std::string(feed.composition) : once.error});
        }
    }
    for (const decodebench::WorstBody& worst : decodebench::WorstBodies()) {
        const decodebench::Once once = decodebench::DecodeOnce(Decoder::Sign, worst.body);
        const double size = static_cast<double>(worst.body.size());
        Row({"json::Decode, worst body", std::string(worst.name), Size(worst.body.size()), "", "",
             Grouped(static_cast<double>(once.usage.allocations)), Size(once.usage.peak),
             Fixed(static_cast<double>(once.usage.peak) / size, 2), once.error.empty() ? "decoded" : once.error});
    }
    for (const auto& [key, what] : {std::pair{"kept_connection", "daily calls: kept connections"},
                                    std::pair{"new_connection_per_call", "daily calls: new connection per call"},
                                    std::pair{"new_connection_full_handshake",
                                              "daily calls: new connection, full handshakes"}}) {
        const auto* run = collector.Find(std::string("BM_DailyCalls/") + key + "/real_time");
        if (!run) continue;
        Row({what, "24 calls", "", "", "", "", "", "",
             Fixed(run->GetAdjustedRealTime(), 1) + " ms a run, " + Grouped(run->counters.at("requests/s")) +
                 " requests/s, " + Fixed(run->counters.at("handshakes/run"), 2) + " TLS handshakes a run"});
    }
    for (const auto& [key, what] : {std::pair{"system_bundle_file", "first handshake: system roots as one bundle"},
                                    std::pair{"system_hashed_folder", "first handshake: system roots as hashed folder"}}) {
        const auto* run = collector.Find(std::string("BM_FirstHandshake/") + key + "/real_time");
        if (!run) continue;
        Row({what, "1 call", "", "", "", "", "", "", Fixed(run->GetAdjustedRealTime(), 1) + " ms a call"});
    }
    for (const auto& [key, what] : {std::pair{"all_taken", "notice to 8 targets: all taken"},
                                    std::pair{"one_never_answers", "notice to 8 targets: one never answers"}}) {
        const std::string name = std::string("BM_NoticeToEightTargets/") + key;
        const auto* run = collector.Find(name + "/real_time");
        if (!run) run = collector.Find(name + "/iterations:2/real_time");
        if (!run) continue;
        Row({what, "8 deliveries", "", "", "", "", "", "",
             Fixed(run->GetAdjustedRealTime(), 1) + " ms a run, " + Fixed(run->counters.at("not_taken_per_run"), 0) +
                 " not taken"});
    }
    fs::remove_all(scratch);
    std::puts("");
    std::puts("MB/s: wall clock, noisy on a shared machine. Instructions (callgrind), allocations and peak heap");
    std::puts("(bytes live at once, beyond those before the decode, record included) are exact and repeatable;");
    std::puts("simdjson's include its parser, made for the one decode.");
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the library starts, so the child does its one decode and neither runs
    // benchmarks nor prints a table, which would start further children.
    if (argc == 4 && std::string_view(argv[1]) == "--counted-decode") {
        const auto decoder = DecoderOf(argv[2]);
        if (!decoder) return 2;
        decodebench::CountedDecode(*decoder, ReadFile(argv[3]));
        return 0;
    }
    // The repetitions of all benchmarks run in a random order, so that the
    // decoders compared side by side see the same moments of a shared
    // machine (a later flag on the command line wins).
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    // Goes in right after the program name, ahead of the user's flags. The vector holds a pointer
    // into interleaving, so that string must outlive the parsing.
    arguments.insert(arguments.begin() + 1, interleaving.data());
    int count = static_cast<int>(arguments.size());
    // Initialize removes the flags it knows and lowers count, so whatever remains past the program
    // name is unknown and ends the run with 2.
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    // Comes after all benchmarks, since it looks their results up in the collector.
    PrintTable(collector);
    return 0;
}
