// A host linked against the library (find_package(VantorCore9) or pkg-config)
// instead of loading it with dlopen. With no PLC attached it shows what the
// driver would send: the requests of one read cycle of three variables and of
// one queued write, each frame in hex with the length of the reply it expects.
#include <vantorcore9/vantorcore9.h>

#include <cstdio>

namespace {

VarDesc Variable(uint8_t area, const char *address, const char *name) {
    VarDesc var{};
    var.area = area;
    var.addressText = QString::fromLatin1(address);
    var.name = QString::fromLatin1(name);
    var.count = 1;
    return var;
}

void Print(const PendingRequest &request) {
    std::printf("%-6s area %d:", qPrintable(request.var.name), request.var.area);
    for (int i = 0; i < request.frameLength; ++i)
        std::printf(" %02X", uint8_t(request.frame.at(i)));
    std::printf("  (reply %d bytes)\n", request.replyLength);
}

} // namespace

int main() {
    ComInfo info{};
    info.maxUnitsPerRequest = 123;
    info.defaultStation = 1;
    info.retryLimit = 0; // no PLC answers: give each request up at once
    info.writeMode = vantor::kWriteModeQueued;
    SetComInfo(&info);

    const QList<VarDesc> vars{Variable(3, "0", "level"), Variable(1, "0.5", "pump"),
                              Variable(0, "1.2", "alarm")};
    ReCreatReadVarList(&vars);
    // Word 0 := 0x1234, host encoding low byte first; queued ahead of the reads.
    SetRegisterData(QStringLiteral("level"), 3, QStringLiteral("0"), 1, QByteArray("\x34\x12", 2),
                    1, 0, 0);

    const QByteArray nothing;
    for (int i = 0; i < 4; ++i) {
        const PendingRequest *request = ComCommunication();
        if (!request)
            return 1;
        Print(*request);
        const PlcVar *result = DataCom(&nothing, 0);
        if (vantor::SplitResultCode(result->resultCode).reason != vantor::kFailedNoReply)
            return 1;
    }
    return 0;
}
