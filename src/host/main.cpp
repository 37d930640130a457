// The corvix command: hands its arguments to the library and exits with the
// result code, so that $? is the result code.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvix.h"

int main(int argc, char **argv) {
    // The library reads the locale (case tables, date order) but never sets it.
    std::setlocale(LC_ALL, "");
    // Corvix writes into the words and the vector: give it copies of its own.
    std::vector<std::vector<char>> words;
    words.reserve(static_cast<size_t>(argc));
    std::vector<char *> vector;
    for (int i = 0; i < argc; ++i) {
        words.emplace_back(argv[i], argv[i] + std::strlen(argv[i]) + 1);
        vector.push_back(words.back().data());
    }
    vector.push_back(nullptr);
    return Corvix(argc, vector.data());
}
