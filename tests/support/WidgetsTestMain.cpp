#include <QApplication>

#include <gtest/gtest.h>

// For tests that drive real widgets: Qt needs its widget application object first.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
