#include "line/driver_api.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <dlfcn.h>

namespace vantor::poll {
namespace {

template <typename Fn> bool Resolve(void *handle, const char *name, Fn *slot, QString *missing) {
    *slot = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (*slot == nullptr)
        *missing = QString::fromLatin1(name);
    return *slot != nullptr;
}

} // namespace

DriverLibrary::~DriverLibrary() {
    if (handle_ != nullptr)
        ::dlclose(handle_);
}

bool DriverLibrary::Load(const QString &path, QString *error) {
    const QByteArray file = path.toLocal8Bit();
    handle_ = ::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        *error = QStringLiteral("cannot load the driver library %1: %2")
                     .arg(path, QString::fromLocal8Bit(::dlerror()));
        return false;
    }
    QString missing;
    const bool complete =
        Resolve(handle_, "SetComInfo", &api_.SetComInfo, &missing) &&
        Resolve(handle_, "RegistCallBackFuncIntf", &api_.RegistCallBackFuncIntf, &missing) &&
        Resolve(handle_, "PLCAddressChangeIntef", &api_.PLCAddressChangeIntef, &missing) &&
        Resolve(handle_, "ReCreatReadVarList", &api_.ReCreatReadVarList, &missing) &&
        Resolve(handle_, "AddListReadVar", &api_.AddListReadVar, &missing) &&
        Resolve(handle_, "AddListOnceReadVar", &api_.AddListOnceReadVar, &missing) &&
        Resolve(handle_, "GetRegisterData", &api_.GetRegisterData, &missing) &&
        Resolve(handle_, "SetRegisterData", &api_.SetRegisterData, &missing) &&
        Resolve(handle_, "ComCommunication", &api_.ComCommunication, &missing) &&
        Resolve(handle_, "DataCom", &api_.DataCom, &missing);
    if (!complete) {
        *error =
            QStringLiteral("%1 is not the driver library: it has no export %2").arg(path, missing);
        ::dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    return true;
}

QString DefaultLibraryPath() {
    const QString soname = QStringLiteral(VANTOR_LIBRARY_SONAME);
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (program.isEmpty())
        return soname;
    const QString installed = QDir::cleanPath(
        QFileInfo(program).path() + QStringLiteral("/" VANTOR_LIBRARY_FROM_BINARY "/") + soname);
    return QFileInfo::exists(installed) ? installed : soname;
}

} // namespace vantor::poll
