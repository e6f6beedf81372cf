#include <QCoreApplication>

#include <gtest/gtest.h>

// For tests that drive coroutines and event loops: Qt needs its application object first.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
