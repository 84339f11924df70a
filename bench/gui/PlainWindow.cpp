// The floor of a windowed start: a plain Qt main window with a title and
// nothing else, started as its own process. ordalink_program_start times it
// beside the program, from exec to its window being mapped.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv)
{
  QApplication application(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Plain Qt window"));
  window.resize(1100, 700);
  window.show();
  return application.exec();
}
