// Loads the built library the way a host does and drives it only through
// symbols resolved by name.
#include <vantorcore9/vantorcore9.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

const char *const kExports[] = {
    "SetComInfo",
    "RegistCallBackFuncIntf",
    "FlashLocalRegister",
    "QueryFinishFlag",
    "ComCommunication",
    "DataCom",
    "PLCAddressChangeIntef",
    "ReCreatReadVarList",
    "AddListReadVar",
    "AddListWriteVar",
    "AddListOnceReadVar",
    "GetRegisterData",
    "SetRegisterData",
};

struct Library {
    void *handle = dlopen(VANTOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle)
            dlclose(handle);
    }
    template <typename Fn> Fn get(const char *name) {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
};

int CallbackSink(int32_t, int32_t, int32_t, int32_t) { return 0; }

void LoadUseAndUnload() {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *name : kExports)
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;

    ComInfo info{};
    info.clearedBySetup11 = 11;
    info.clearedBySetup14 = 14;
    info.maxUnitsPerRequest = 5;
    lib.get<decltype(&SetComInfo)>("SetComInfo")(&info);
    EXPECT_EQ(info.clearedBySetup11, 0);
    EXPECT_EQ(info.clearedBySetup14, 0);
    EXPECT_EQ(info.maxUnitsPerRequest, 5);

    lib.get<decltype(&RegistCallBackFuncIntf)>("RegistCallBackFuncIntf")(&CallbackSink, 7);
    lib.get<decltype(&FlashLocalRegister)>("FlashLocalRegister")(1, 2, 3);
    EXPECT_EQ(lib.get<decltype(&QueryFinishFlag)>("QueryFinishFlag")(), 1);
    EXPECT_EQ(lib.get<decltype(&PLCAddressChangeIntef)>("PLCAddressChangeIntef")(
                  1, QStringLiteral("12.3")),
              99);
    PlcVar *result = lib.get<decltype(&DataCom)>("DataCom")(nullptr, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, 1);
}

// A fresh load has no ComInfo yet: the exports that need one must take their
// arguments across the boundary (records by pointer, Qt values by value and by
// reference) and answer that nothing was done.
TEST(Dlopen, ExportsNeedingComInfoDoNothingBeforeItArrives) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();

    VarDesc desc{};
    desc.area = 3;
    desc.addressText = QStringLiteral("20");
    desc.count = 2;
    const QList<VarDesc> vars{desc};
    PlcVar var{};
    var.area = 3;
    var.addressText = QStringLiteral("20");
    var.count = 1;
    var.value = QByteArray::fromHex("3412");
    const QString text = QStringLiteral("20");
    QByteArray out;

    EXPECT_EQ(lib.get<decltype(&ReCreatReadVarList)>("ReCreatReadVarList")(&vars), 0);
    // Queuing a write reads no settings, so it works before they arrive.
    EXPECT_EQ(lib.get<decltype(&AddListWriteVar)>("AddListWriteVar")(&var, 0), 1);
    EXPECT_EQ(lib.get<decltype(&AddListOnceReadVar)>("AddListOnceReadVar")(&var, 0), 0);
    EXPECT_EQ(lib.get<decltype(&SetRegisterData)>("SetRegisterData")(QStringLiteral("w"), 3, text,
                                                                     1, var.value, 1, 0, 0),
              0);
    EXPECT_EQ(lib.get<decltype(&GetRegisterData)>("GetRegisterData")(QString(), 3, text, 1, out, 1),
              0);
    EXPECT_EQ(lib.get<decltype(&ComCommunication)>("ComCommunication")(), nullptr);
    EXPECT_EQ(lib.get<decltype(&PLCAddressChangeIntef)>("PLCAddressChangeIntef")(3, text), 10);
}

// One poll cycle as a host runs it, through the symbols alone: the request and
// result records are read through the host's view of their layout.
TEST(Dlopen, HostRunsOnePollCycleOnAWordBlock) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ComInfo info{};
    info.maxUnitsPerRequest = 125;
    info.defaultStation = 1;
    lib.get<decltype(&SetComInfo)>("SetComInfo")(&info);

    PlcVar block{};
    block.hostId = -1;
    block.area = 3;
    block.address = 10;
    block.station = 1;
    block.count = 2;
    EXPECT_EQ(lib.get<decltype(&AddListReadVar)>("AddListReadVar")(&block), 1);

    const PendingRequest *request = lib.get<decltype(&ComCommunication)>("ComCommunication")();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->frame.toHex(' ').toStdString(), "01 04 75 4b 00 02 1b d1");
    EXPECT_EQ(request->frameLength, 8);
    EXPECT_EQ(request->replyLength, 9);
    EXPECT_EQ(request->replyDataOffset, 3);
    EXPECT_EQ(request->replyDataLength, 4);
    EXPECT_EQ(request->var.area, 3);
    EXPECT_EQ(request->var.address, 10);

    const QByteArray reply = QByteArray::fromHex("01 04 04 12 34 ab cd 01 97");
    const PlcVar *result = lib.get<decltype(&DataCom)>("DataCom")(&reply, reply.size());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->resultCode, 1);
    EXPECT_EQ(result->address, 10);
    EXPECT_EQ(result->count, 2);

    QByteArray words;
    EXPECT_EQ(lib.get<decltype(&GetRegisterData)>("GetRegisterData")(
                  QString(), 3, QStringLiteral("20"), 1, words, 2),
              1);
    EXPECT_EQ(words.toHex(' ').toStdString(), "34 12 cd ab");
}

TEST(Dlopen, LoadsResolvesEveryExportAndUnloads) { LoadUseAndUnload(); }

TEST(Dlopen, LoadsAgainAfterUnloading) {
    LoadUseAndUnload();
    LoadUseAndUnload();
}

} // namespace
