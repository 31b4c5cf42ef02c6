// The managed contract of assemblies that serve SQL functions: the loader class every such assembly provides
// (full name "Zorvane.UDFInterface.zvUDFLoader", implementing IzvUDFLoader) and one class per function
// (implementing IzvUdfFunction). The server calls these operations by name; their order is the contract's slot order.
//
// Values crossing into GetValue: null (SQL NULL), int (an integer that fits 32 bits) or long, double, bool, string,
// byte[] and DateTime. A result may be any of these (or short, byte, float, decimal, DBNull), or null for SQL NULL.
// One function instance serves every caller at once, from many threads: its thread safety is the assembly's duty.
using System;
using System.Runtime.InteropServices;

[assembly: System.Reflection.AssemblyVersion("1.0.0.0")]

namespace Zorvane.UDFInterface
{
    [Guid("1145A910-04E7-46EF-9DF7-1EED22C3FA6A")]
    public interface IzvUDFLoader
    {
        // The number of functions the assembly serves.
        int GetCount();
        // The function of that 0-based index.
        IzvUdfFunction GetFunction(int index);
    }

    [Guid("01BE2275-F8E8-46D2-8E02-B4BB162360FF")]
    public interface IzvUdfFunction
    {
        // How the result type is fixed: the ordinal of the server's return-type kind.
        int GetReturnTypeType();
        string Description();
        string Example();
        string SourceText();
        // The full name of the implementing class (the server creates it again by this name).
        string ImplementationDetail();
        // The SQL name of the function.
        string FunctionName();
        string Syntax();
        int GetFunctionType();
        int GetArgCount();
        // The value for these arguments; context is always null.
        object GetValue(object[] args, object context);
    }
}
