// skiffd: takes file-level backups out of LXD containers, driven over HTTP.
#include "frame/startup.hpp"

int main() { skiff::frame::runService(); }
