// Detection and repair on large .mb files: peak memory and detection throughput
// against grep -c -F for one marker on the same file, warm in the page cache.
//   detect_bench [SCRATCH-DIR]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/detect.h"
#include "engine/repair.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kStart = "// Maya Mel UI Configuration File.Maya Mel UI Configuration File..";
const std::string kEnd = " `;}}}autoUpdatcAttrEnd;";
constexpr std::size_t kMiB = 1024 * 1024;

double PeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Random bytes written a MiB at a time; with withLineFeeds false, no byte is a line feed.
void WriteRandom(std::FILE* out, std::size_t size, bool withLineFeeds, std::mt19937_64& random) {
    std::vector<unsigned char> chunk(kMiB);
    while (size > 0) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            const std::uint64_t word = random();
            for (int b = 0; b < 8; ++b) chunk[i + b] = static_cast<unsigned char>(word >> (8 * b));
        }
        if (!withLineFeeds)
            for (unsigned char& c : chunk)
                if (c == '\n') c = ' ';
        const std::size_t n = std::min(size, chunk.size());
        std::fwrite(chunk.data(), 1, n, out);
        size -= n;
    }
}

void WarmCache(const fs::path& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    std::vector<char> chunk(kMiB);
    while (std::fread(chunk.data(), 1, chunk.size(), in) > 0) {
    }
    std::fclose(in);
}

template <typename Fn>
double BestSeconds(int runs, Fn fn) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto started = Clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "tavik-detect-bench";
    fs::create_directories(dir);
    std::mt19937_64 random(42);

    // 1. Memory: 512 MiB without a single line feed, a start marker near the front,
    // so that the end marker is searched through the whole file as one line.
    const fs::path oneLine = dir / "one-line.mb";
    {
        std::FILE* out = std::fopen(oneLine.c_str(), "wb");
        WriteRandom(out, 1000, false, random);
        std::fputs(kStart.c_str(), out);
        WriteRandom(out, 512 * kMiB - 1000 - kStart.size(), false, random);
        std::fclose(out);
    }
    const double beforeDetect = PeakMiB();
    maya::VirsData record;
    const bool infected = maya::DetectInfection(oneLine.string(), &record);
    std::printf("512 MiB .mb, no line feed: infected=%d, peak RSS %.1f MiB (before detection %.1f MiB, target < 64)\n",
                infected, PeakMiB(), beforeDetect);

    // 2. Throughput: 1 GiB of random binary (line feeds included) with one infection
    // in the middle, read from the page cache.
    const fs::path big = dir / "big.mb";
    const std::size_t half = 512 * kMiB;
    {
        std::FILE* out = std::fopen(big.c_str(), "wb");
        WriteRandom(out, half, true, random);
        std::fputs((kStart + "python(\"x\");\n" + kEnd).c_str(), out);
        WriteRandom(out, half, true, random);
        std::fclose(out);
    }
    WarmCache(big);
    const double gib = static_cast<double>(fs::file_size(big)) / (1024.0 * kMiB);
    // Alternate the two, so that both see the same machine; report medians and bests.
    std::size_t ranges = 0;
    const std::string grep = "LC_ALL=C grep -c -F -e '" + kStart + "' '" + big.string() + "' >/dev/null";
    std::vector<double> ours, theirs;
    for (int i = 0; i < 11; ++i) {
        ours.push_back(BestSeconds(1, [&] {
            maya::VirsData r;
            maya::DetectInfection(big.string(), &r);
            ranges = r.ranges.size();
        }));
        theirs.push_back(BestSeconds(1, [&] {
            if (std::system(grep.c_str()) < 0) std::perror("grep");
        }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    const double oursMedian = ours[ours.size() / 2], theirsMedian = theirs[theirs.size() / 2];
    std::printf("1 GiB .mb in the page cache, 11 alternating runs (%zu range found):\n"
                "  detection     median %.3f s (%.2f GiB/s), best %.3f s\n"
                "  grep -c -F    median %.3f s (%.2f GiB/s), best %.3f s\n"
                "  detection takes %.2fx grep's time (median), %.2fx (best)\n",
                ranges, oursMedian, gib / oursMedian, ours[0], theirsMedian, gib / theirsMedian, theirs[0],
                oursMedian / theirsMedian, ours[0] / theirs[0]);

    // 3. Repair of the 512 MiB one-line file: bounded chunks, same peak memory.
    maya::VirsData repair;
    repair.path = oneLine.string();
    repair.fileType = maya::MayaBinary;
    repair.ranges.push_back({1000, 300 * static_cast<std::int64_t>(kMiB)});
    const double repairSeconds = BestSeconds(1, [&] { maya::RepairRecordAt(maya::RealFileSystem(), maya::NativeFromNarrow(repair.path), &repair, maya::RepairOptions(), nullptr); });
    std::printf("repair of the 512 MiB file (a 300 MiB zero-filled range): result=%d in %.2f s, peak RSS %.1f MiB\n",
                repair.result, repairSeconds, PeakMiB());

    fs::remove_all(dir);
    return 0;
}
