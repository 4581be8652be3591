// Writes the seed corpus of the price-file fuzzer into the directory given
// as the only argument: the layouts data sources export, and files that are
// hostile in one way each. The first byte of each seed picks how the fuzzer
// reads it (see price_fuzz.cpp).
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One corpus file. Names must differ, since a repeated name would overwrite the earlier file.
struct Seed {
    const char* name;
    // Bits as the fuzzer's reading() and entry point take them: 0x08 selects a number format by
    // the low three bits, 0x10 turns grouping off, 0x20 groups by "1", 0x40 picks column "2" and
    // 0x80 sets raw.
    char choice;
    std::string text;
};

bool write(const std::string& dir, const Seed& s) {
    const std::string path = dir + "/" + s.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // The choice goes in front as a single byte, and the length comes from the string, so embedded
    // NULs reach the file.
    const std::string bytes = s.choice + s.text;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing comes first in the test so that the file is closed even after a short write, and a
    // failed flush counts as failure.
    return std::fclose(f) == 0 && ok;
}

std::string repeated(const std::string& row, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += row;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: price_seeds DIR\n");
        return 2;
    }
    // Texts holding NULs pass an explicit length (16 and 22 bytes), as a plain literal would end
    // at the first NUL. Some literals are split so that an escape does not swallow the next
    // characters: \0 followed by 1 would read as one octal escape. The cast on 0xC0 avoids a
    // narrowing error where char is signed.
    const std::vector<Seed> seeds = {
        {"plain", 0, "Date,Close\n2024-01-02,100.5\n2024-01-03,101\n2024-01-04,\n"},
        {"platform", 0,
         "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n"
         "2024.01.02\t00:00:00\t1.1\t1.3\t1.0\t1.2\t50\t0\t12\n"},
        {"headerless-bars", 0,
         "20240102 093000;1.5;1.75;1.25;1.625;300\n20240102 093100;1;2;1;2;3\n"},
        {"quoted-grouped", 0,
         "\"Date\",\"Price\",\"Open\",\"High\",\"Low\",\"Vol.\",\"Change %\"\r\n"
         "\"01/02/2024\",\"1,234.56\",\"1,230.00\",\"1,240.00\",\"1,220.00\","
         "\"1.2M\",\"0.5%\"\r\n"},
        {"decimal-comma", 0, "01.02.2024;105,77\n02.02.2024;-0,5\n03.02.2024;106\n"},
        {"decimal-comma-option", 0x08, "Datum;Schluss\n01.02.2024;1.105,77\n"},
        {"grouped-option", 0x09, "date;close\nd;1.234,5\ne;12.345.678,25\n"},
        {"yahoo", 0,
         "Date,Open,High,Low,Close,Adj Close,Volume\n2024-01-02,1,2,0.5,1.5,1.25,900\n"},
        {"long-format", 0, "symbol,date,close\nA,d1,1\nB,d1,5\nA,d2,2\nC,d1,3\nB,d2,\nA,d3,NA\n"},
        {"long-by-number", 0x20, "A,d1,1\nB,d1,5\nA,d2,2\n"},
        {"empty-key", 0, "symbol,close\nA,1\n,2\n"},
        {"missing-marks", 0, "close\nNA\nn/a\n#N/A\nnull\n-\nnan\ninf\n-inf\n1e39\n1e-50\n"},
        {"cr-only", 0, "date,close\r2024-01-02,1\r2024-01-03,2\r\"x\ry\",3\r"},
        {"crlf-quoted", 0, "\"Date\",\"Close\"\r\n\"a\r\nb\",1\r\n\"c\"\"d\",2\r\n"},
        {"unclosed-quote", 0, "date,close\nd,\"1\n"},
        {"utf16", 0,
         std::string("\xFF\xFE"
                     "D\0,\0C\0\n\0"
                     "1\0,\0"
                     "2\0",
                     16)},
        {"bom", 0,
         "\xEF\xBB\xBF"
         "date,close\nd,1\n"},
        {"nul-bytes", 0, std::string("date,close\nd\0,1\n\0\0\0,2\n", 22)},
        {"short-rows", 0, "close,date\n1,x\n2\n,\n"},
        {"raw-column-2", static_cast<char>(0xC0), "a,b,c\n1,2,3\n4,,6\n"},
        {"wide", 0, repeated("t,", 3000) + "close\n" + repeated("x,", 3000) + "1\n"},
        {"long-field", 0, "date,close\n" + std::string(70000, 'z') + ",1\n"},
        {"many-rows", 0, "date,close\n" + repeated("2024-01-02,100.25\n", 400)},
    };
    // The directory must already exist, because fopen does not create it. The first failure ends
    // the run with status 1 and leaves the seeds written so far.
    for (const Seed& s : seeds) {
        if (!write(argv[1], s)) {
            std::fprintf(stderr, "price_seeds: cannot write %s/%s\n", argv[1], s.name);
            return 1;
        }
    }
    return 0;
}
