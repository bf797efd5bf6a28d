// A host built against the installed headers and library only. It exits 0 when
// the installed library answers through its C interface.
#include <vantorcore9/vantorcore9.h>

#include <cstdio>

int main() {
    ComInfo info{};
    info.clearedBySetup11 = 1;
    SetComInfo(&info);
    const int32_t bit = PLCAddressChangeIntef(1, QStringLiteral("12.3"));
    if (bit != 99 || info.clearedBySetup11 != 0) {
        std::fprintf(stderr, "consumer: unexpected answers (bit %d, member 11 %d)\n", bit,
                     info.clearedBySetup11);
        return 1;
    }
    std::puts("consumer: installed library answers");
    return 0;
}
