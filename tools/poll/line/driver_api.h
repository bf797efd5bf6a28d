// The platform layer that loads the driver library the way any host does:
// dlopen by path, every export resolved by name into a table of function
// pointers typed from the public header.
#ifndef VANTOR_POLL_DRIVER_API_H
#define VANTOR_POLL_DRIVER_API_H

#include <vantorcore9/vantorcore9.h>

#include <QtCore/QString>

namespace vantor::poll {

struct DriverApi {
    decltype(&::SetComInfo) SetComInfo = nullptr;
    decltype(&::RegistCallBackFuncIntf) RegistCallBackFuncIntf = nullptr;
    decltype(&::PLCAddressChangeIntef) PLCAddressChangeIntef = nullptr;
    decltype(&::ReCreatReadVarList) ReCreatReadVarList = nullptr;
    decltype(&::AddListReadVar) AddListReadVar = nullptr;
    decltype(&::AddListOnceReadVar) AddListOnceReadVar = nullptr;
    decltype(&::GetRegisterData) GetRegisterData = nullptr;
    decltype(&::SetRegisterData) SetRegisterData = nullptr;
    decltype(&::ComCommunication) ComCommunication = nullptr;
    decltype(&::DataCom) DataCom = nullptr;
};

// Owns one loaded copy of the library; unloading it destroys the driver object.
class DriverLibrary {
  public:
    DriverLibrary() = default;
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;
    ~DriverLibrary();

    // On failure returns false with a message naming the path and the problem.
    bool Load(const QString &path, QString *error);
    const DriverApi &Api() const { return api_; }

  private:
    void *handle_ = nullptr;
    DriverApi api_;
};

// The library a host uses when no path is given: the one installed with this
// program (in its install tree's library folder, found relative to the
// program itself), else the soname, which the loader looks up in its usual
// places; a program of the build tree finds the built library that way.
QString DefaultLibraryPath();

} // namespace vantor::poll

#endif
