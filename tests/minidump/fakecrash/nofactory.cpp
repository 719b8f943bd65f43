// nofactory.cpp - a crashhandler.so that loads but exports no CreateInterface.
extern "C" __attribute__((visibility("default"))) int FakeCrashNoFactory() { return 1; }
