// The assembly the host tests load: a loader with one function per marshalled kind, functions that throw, that
// fault in managed code and that force garbage collections, and classes that must be refused as functions.
using System;
using System.Text;
using System.Threading;
using Zorvane.UDFInterface;

namespace ZvMonoTest
{
    public abstract class FunctionBase : IzvUdfFunction
    {
        // The result is typed as the first argument.
        public virtual int GetReturnTypeType() { return 1; }
        public string Description() { return "test function " + FunctionName(); }
        public string Example() { return FunctionName() + "(...)"; }
        public string SourceText() { return ""; }
        public string ImplementationDetail() { return GetType().FullName; }
        public abstract string FunctionName();
        public string Syntax() { return FunctionName() + "(x)"; }
        public int GetFunctionType() { return 3; }
        public virtual int GetArgCount() { return 1; }
        public abstract object GetValue(object[] args, object context);
    }

    public class MyAdd : FunctionBase
    {
        public override string FunctionName() { return "MyAdd"; }
        public override int GetArgCount() { return 2; }
        public override object GetValue(object[] args, object context)
        {
            if (args[0] == null || args[1] == null) return null;
            return Convert.ToInt32(args[0]) + Convert.ToInt32(args[1]);
        }
    }

    // Text: reversed by UTF-16 code unit pairs kept whole, so that non-BMP characters survive.
    public class ReverseText : FunctionBase
    {
        public override string FunctionName() { return "ReverseText"; }
        public override object GetValue(object[] args, object context)
        {
            string s = (string)args[0];
            var sb = new StringBuilder();
            var e = System.Globalization.StringInfo.GetTextElementEnumerator(s);
            var parts = new System.Collections.Generic.List<string>();
            while (e.MoveNext()) parts.Add((string)e.Current);
            for (int i = parts.Count - 1; i >= 0; --i) sb.Append(parts[i]);
            return sb.ToString();
        }
    }

    // Answers the managed type name of its argument ("null" for null): what the host handed over.
    public class TypeOf : FunctionBase
    {
        public override string FunctionName() { return "TypeOf"; }
        public override object GetValue(object[] args, object context)
        {
            return args[0] == null ? "null" : args[0].GetType().FullName;
        }
    }

    // Answers its argument unchanged: every kind travels both ways.
    public class Echo : FunctionBase
    {
        public override string FunctionName() { return "Echo"; }
        public override object GetValue(object[] args, object context) { return args[0]; }
    }

    // Changes its argument in a way of its kind, so a result is known to come from managed code.
    public class Change : FunctionBase
    {
        public override string FunctionName() { return "Change"; }
        public override object GetValue(object[] args, object context)
        {
            object a = args[0];
            if (a == null) return "was null";
            if (a is int) return (int)a + 1;
            if (a is long) return (long)a + 1;
            if (a is double) return (double)a * 2;
            if (a is bool) return !(bool)a;
            if (a is string) return ((string)a).ToUpperInvariant();
            if (a is byte[]) { var b = (byte[])((byte[])a).Clone(); Array.Reverse(b); return b; }
            if (a is DateTime) return ((DateTime)a).AddDays(1);
            return "unexpected " + a.GetType().FullName;
        }
    }

    // Results of the other managed kinds the host accepts.
    public class OtherKinds : FunctionBase
    {
        public override string FunctionName() { return "OtherKinds"; }
        public override object GetValue(object[] args, object context)
        {
            switch ((string)args[0])
            {
                case "short": return (short)-7;
                case "byte": return (byte)200;
                case "float": return 1.5f;
                case "decimal": return 12.25m;
                case "dbnull": return DBNull.Value;
                case "uint": return 4000000000u;
                case "object": return new object();
                default: return null;
            }
        }
    }

    public class Throws : FunctionBase
    {
        public override string FunctionName() { return "Throws"; }
        public override object GetValue(object[] args, object context)
        {
            throw new InvalidOperationException("bad argument " + Convert.ToString(args[0]));
        }
    }

    // Dereferences null: the runtime turns the fault into a NullReferenceException.
    public class NullDeref : FunctionBase
    {
        public override string FunctionName() { return "NullDeref"; }
        public override object GetValue(object[] args, object context)
        {
            string s = args[0] as string;
            return s.Length;
        }
    }

    // Adds its two arguments after making garbage; every 32nd call forces a full collection.
    public class AddCollecting : FunctionBase
    {
        static int sCalls;
        public override string FunctionName() { return "AddCollecting"; }
        public override int GetArgCount() { return 2; }
        public override object GetValue(object[] args, object context)
        {
            var garbage = new byte[256][];
            for (int i = 0; i < garbage.Length; ++i) garbage[i] = new byte[64];
            if (Interlocked.Increment(ref sCalls) % 32 == 0) GC.Collect();
            return Convert.ToInt64(args[0]) + Convert.ToInt64(args[1]) + garbage.Length - 256;
        }
    }

    public class NotAFunction
    {
    }

    public class CtorThrows : FunctionBase
    {
        public CtorThrows() { throw new Exception("constructor refused"); }
        public override string FunctionName() { return "CtorThrows"; }
        public override object GetValue(object[] args, object context) { return null; }
    }
}

namespace Zorvane.UDFInterface
{
    public class zvUDFLoader : IzvUDFLoader
    {
        static readonly Type[] sFunctions = {
            typeof(ZvMonoTest.MyAdd), typeof(ZvMonoTest.ReverseText), typeof(ZvMonoTest.TypeOf),
            typeof(ZvMonoTest.Echo), typeof(ZvMonoTest.Change), typeof(ZvMonoTest.OtherKinds),
            typeof(ZvMonoTest.Throws), typeof(ZvMonoTest.NullDeref), typeof(ZvMonoTest.AddCollecting)
        };
        public int GetCount() { return sFunctions.Length; }
        public IzvUdfFunction GetFunction(int index)
        {
            return (IzvUdfFunction)Activator.CreateInstance(sFunctions[index]);
        }
    }
}
