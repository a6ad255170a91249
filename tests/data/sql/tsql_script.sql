-- Deployment script
SET NOCOUNT ON;
GO

IF OBJECT_ID(N'dbo.Orders', N'U') IS NOT NULL
    DROP TABLE dbo.Orders;
GO

CREATE TABLE dbo.Orders (
    [Id] INT IDENTITY(1,1) PRIMARY KEY,
    [Customer Name] NVARCHAR(100) NOT NULL,
    [Note]]s] NVARCHAR(MAX) NULL
);
go

/* The procedure below
GO
   /* nested */ must stay in one batch */
CREATE PROCEDURE dbo.AddOrder @name NVARCHAR(100)
AS
BEGIN
    INSERT INTO dbo.Orders ([Customer Name], [Note]]s]) VALUES (@name, N'first line
GO
second line');
END
GO

INSERT INTO dbo.Orders ([Customer Name]) VALUES (N'Seed');
GO 3

-- only a comment here

GO

SELECT COUNT(*) FROM dbo.Orders; -- a GO in a comment is ignored
GO -- end
