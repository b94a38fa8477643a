// A C++ program built against the installed files with find_package(kestav).
#include <kestav.h>

#include <iostream>
#include <string>

int main() {
    if (kestav_init() != 0) return 1;
    const std::string who = "C++";
    int n = kestav_error("svc", nullptr, "hello from %s", who.c_str());
    std::cout << "written " << (n > 0) << '\n';
    kestav_uninit();
}
