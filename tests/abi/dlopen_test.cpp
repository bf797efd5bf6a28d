// Loads the built library the way a host does and drives it only through
// symbols resolved by name.
#include <vantorcore9/vantorcore9.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

const char *const kExports[] = {
    "SetComInfo",       "RegistCallBackFuncIntf", "FlashLocalRegister", "QueryFinishFlag",
    "ComCommunication", "DataCom",                "PLCAddressChangeIntef",
    "ReCreatReadVarList", "AddListReadVar",       "AddListWriteVar",    "AddListOnceReadVar",
    "GetRegisterData",  "SetRegisterData",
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

TEST(Dlopen, LoadsResolvesEveryExportAndUnloads) { LoadUseAndUnload(); }

TEST(Dlopen, LoadsAgainAfterUnloading) {
    LoadUseAndUnload();
    LoadUseAndUnload();
}

} // namespace
