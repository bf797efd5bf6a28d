// Loads the library as a host does, uses every part of it that allocates
// (lists, queues, cells of the multi-station store, a request in flight, the
// result record), and unloads it, over and over. The leak checker that runs
// this program (LeakSanitizer in a sanitizer tree, valgrind otherwise) fails
// it when anything the driver allocated outlives its unloading.
#include <vantorcore9/vantorcore9.h>

#include "support/scripted_slave.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

constexpr int kRounds = 12;

int CallbackSink(int32_t, int32_t, int32_t, int32_t) { return 0; }

class LoadedLibrary {
  public:
    LoadedLibrary() : handle(dlopen(VANTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedLibrary() { Unload(); }
    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    bool Loaded() const { return handle != nullptr; }
    void Unload() {
        if (handle)
            dlclose(handle);
        handle = nullptr;
    }
    template <typename Fn> Fn Get(const char *name) const {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }

  private:
    void *handle;
};

#define VANTOR_EXPORT_OF(lib, name) (lib).Get<decltype(&name)>(#name)

// One host session: settings, variables in both station modes, writes and
// one-shot reads queued, a few exchanges with a PLC, and a request left in
// flight for the unloading to clean up.
void UseEverything(const LoadedLibrary &lib, ComInfo &info) {
    const auto setComInfo = VANTOR_EXPORT_OF(lib, SetComInfo);
    const auto registCallBack = VANTOR_EXPORT_OF(lib, RegistCallBackFuncIntf);
    const auto compile = VANTOR_EXPORT_OF(lib, ReCreatReadVarList);
    const auto addRead = VANTOR_EXPORT_OF(lib, AddListReadVar);
    const auto addWrite = VANTOR_EXPORT_OF(lib, AddListWriteVar);
    const auto addOnce = VANTOR_EXPORT_OF(lib, AddListOnceReadVar);
    const auto getData = VANTOR_EXPORT_OF(lib, GetRegisterData);
    const auto setData = VANTOR_EXPORT_OF(lib, SetRegisterData);
    const auto poll = VANTOR_EXPORT_OF(lib, ComCommunication);
    const auto dataCom = VANTOR_EXPORT_OF(lib, DataCom);
    ASSERT_TRUE(setComInfo && registCallBack && compile && addRead && addWrite && addOnce &&
                getData && setData && poll && dataCom);

    info.maxUnitsPerRequest = 8;
    info.defaultStation = 1;
    info.multiStation = 1;
    info.writeMode = 2;
    setComInfo(&info);
    registCallBack(&CallbackSink, 0);

    QList<VarDesc> vars;
    for (int i = 0; i < 4; ++i) {
        VarDesc var{};
        var.area = uint8_t(i % 2 ? 3 : 1);
        var.station = uint8_t(1 + i % 2);
        var.addressText = i % 2 ? QString::number(20 * i) : QStringLiteral("%1.0").arg(i);
        var.name = QStringLiteral("v%1").arg(i);
        var.count = 12;
        vars.append(var);
    }
    compile(&vars);
    PlcVar block{};
    block.area = 3;
    block.station = 2;
    block.count = 4;
    block.hostId = -1;
    block.name = QStringLiteral("block");
    addRead(&block);
    PlcVar once = block;
    once.addressText = QStringLiteral("40");
    addOnce(&once, 0);
    setData(QStringLiteral("w"), 3, QStringLiteral("10"), 1, QByteArray(8, '\x11'), 4, 1, 2);
    setData(QStringLiteral("b"), 1, QStringLiteral("2.1"), 2, QByteArray(3, '\x01'), 3, 1, 3);
    PlcVar write = block;
    write.direction = 1;
    write.value = QByteArray(8, '\x22');
    addWrite(&write, 1);

    vantor::test::ScriptedSlave plc{vantor::test::ScriptedSlave::Memory::Tagged};
    for (int i = 0; i < 12; ++i) {
        const PendingRequest *request = poll();
        if (!request)
            continue;
        const QByteArray reply = i % 4 == 3 ? QByteArray() : plc.Answer(request->frame);
        dataCom(&reply, reply.size());
    }
    info.multiStation = 0;
    QByteArray out;
    getData(QString(), 3, QStringLiteral("0"), 1, out, 40);
    info.multiStation = 1;
    getData(QString(), 1, QStringLiteral("0.0"), 2, out, 40);
    ASSERT_NE(poll(), nullptr) << "a request is left in flight";
}

TEST(LoadAndUnload, NothingOutlivesTheLibrary) {
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ComInfo info{};
        LoadedLibrary lib;
        ASSERT_TRUE(lib.Loaded()) << dlerror();
        UseEverything(lib, info);
        lib.Unload();
        // Really gone, so that its driver object was destroyed, not kept.
        EXPECT_EQ(dlopen(VANTOR_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
}

} // namespace
